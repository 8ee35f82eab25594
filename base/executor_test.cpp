#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace tal::base {
namespace {

TEST(VirtualScheduler, RunsTasksInTimeOrderAcrossQueues) {
  VirtualScheduler s;
  auto a = s.makeQueue("a");
  auto b = s.makeQueue("b");
  std::vector<std::string> log;
  const int64_t t0 = s.now();
  a->asyncAfter(30, [&] { log.push_back("a30"); });
  b->asyncAfter(10, [&] { log.push_back("b10"); });
  a->async([&] { log.push_back("a0"); });
  b->asyncAfter(30, [&] { log.push_back("b30"); });  // same time as a30: submission order
  EXPECT_EQ(s.runUntilIdle(), 4u);
  EXPECT_EQ(log, (std::vector<std::string>{"a0", "b10", "a30", "b30"}));
  EXPECT_EQ(s.now(), t0 + 30);
}

TEST(VirtualScheduler, StartsWellAboveZero) {
  VirtualScheduler s;
  EXPECT_GT(s.now(), 0);
  EXPECT_GT(s.clock().wallNanos(), s.now());
}

TEST(VirtualScheduler, CancelledTimerNeverRuns) {
  VirtualScheduler s;
  auto q = s.makeQueue("q");
  int runs = 0;
  auto h = q->asyncAfter(100, [&] { ++runs; });
  h.cancel();
  h.cancel();
  s.runUntilIdle();
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(h.cancelled());
}

TEST(VirtualScheduler, RunUntilStopsAtTheLimitAndMovesTheClock) {
  VirtualScheduler s;
  auto q = s.makeQueue("q");
  int runs = 0;
  const int64_t t0 = s.now();
  q->asyncAfter(100, [&] { ++runs; });
  q->asyncAfter(200, [&] { ++runs; });
  EXPECT_EQ(s.runFor(150), 1u);
  EXPECT_EQ(s.now(), t0 + 150);
  EXPECT_EQ(s.nextDue(), t0 + 200);
  EXPECT_EQ(s.runFor(50), 1u);
  EXPECT_EQ(runs, 2);
}

TEST(VirtualScheduler, IsCurrentOnlyInsideTheQueuesOwnTasks) {
  VirtualScheduler s;
  auto a = s.makeQueue("a");
  auto b = s.makeQueue("b");
  bool aInA = false, bInA = true;
  a->async([&] {
    aInA = a->isCurrent();
    bInA = b->isCurrent();
  });
  s.runUntilIdle();
  EXPECT_TRUE(aInA);
  EXPECT_FALSE(bInA);
  EXPECT_FALSE(a->isCurrent());
}

TEST(VirtualScheduler, DestroyedQueueDropsItsTasks) {
  VirtualScheduler s;
  int runs = 0;
  {
    auto q = s.makeQueue("q");
    q->asyncAfter(10, [&] { ++runs; });
  }
  s.runUntilIdle();
  EXPECT_EQ(runs, 0);
}

TEST(VirtualScheduler, SelfRearmingTaskIsBoundedByMaxTasks) {
  VirtualScheduler s;
  auto q = s.makeQueue("q");
  std::function<void()> tick = [&] { q->asyncAfter(1, tick); };
  q->async(tick);
  EXPECT_EQ(s.runUntilIdle(100), 100u);
}

TEST(ThreadQueue, RunsInOrderAndKnowsItself) {
  ThreadQueue q("test.queue");
  std::vector<int> seen;
  for (int i = 0; i < 100; ++i) q.async([&, i] { seen.push_back(i); });
  bool current = false;
  q.sync([&] { current = q.isCurrent(); });
  EXPECT_TRUE(current);
  EXPECT_FALSE(q.isCurrent());
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

TEST(ThreadQueue, SyncFromItsOwnTaskRunsInline) {
  ThreadQueue q("test.queue");
  int value = 0;
  q.sync([&] { q.sync([&] { value = 7; }); });
  EXPECT_EQ(value, 7);
}

TEST(ThreadQueue, TimersFireAndCancel) {
  ThreadQueue q("test.queue");
  std::promise<void> fired;
  std::atomic<int> cancelledRuns{0};
  auto h = q.asyncAfter(5 * kNanosPerMilli, [&] { ++cancelledRuns; });
  h.cancel();
  q.asyncAfter(10 * kNanosPerMilli, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(cancelledRuns.load(), 0);
}

}  // namespace
}  // namespace tal::base
