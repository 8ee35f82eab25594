#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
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

// An object that owns its queue and whose queued work holds it (a presenter, say) may be let go
// by its caller at any time, so the last reference can go on the queue's own thread: with the
// task's captures once it has run, inside the task, or with a cancelled timer's captures.
TEST(ThreadQueue, DestroyedByTheLastReferenceItsOwnTaskHeld) {
  struct Owner {
    std::atomic<bool>* gone = nullptr;
    std::shared_ptr<ThreadQueue> queue;
  };
  enum class Via { capture, body, cancelledTimer };
  for (const Via via : {Via::capture, Via::body, Via::cancelledTimer}) {
    std::atomic<bool> gone{false};
    auto owner = std::make_shared<Owner>();
    owner->gone = &gone;
    // The queue counts as gone only once its destructor has returned.
    owner->queue = std::shared_ptr<ThreadQueue>(new ThreadQueue("test.queue"), [&gone](ThreadQueue* q) {
      delete q;
      gone = true;
    });
    ThreadQueue& q = *owner->queue;
    switch (via) {
      case Via::capture:
        q.async([owner] {});
        break;
      case Via::body: {
        auto held = std::make_shared<std::shared_ptr<Owner>>(owner);
        q.async([held] { held->reset(); });
        break;
      }
      case Via::cancelledTimer: {
        auto handle = q.asyncAfter(kNanosPerMilli, [owner] {});
        handle.cancel();
        break;
      }
    }
    owner.reset();
    for (int i = 0; i < 500 && !gone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << static_cast<int>(via);
  }
}

}  // namespace
}  // namespace tal::base
