#include "base/main_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tal::base {
namespace {

TEST(MainQueue, WorkFromOtherThreadsRunsOnTheDrainingThreadInOrder) {
  MainQueue q("test-main");
  const auto drainer = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<bool> submitted{false};
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) {
      q.async([&, i] {
        EXPECT_EQ(std::this_thread::get_id(), drainer);
        EXPECT_TRUE(q.isCurrent());
        order.push_back(i);
      });
    }
    submitted = true;
  });
  other.join();
  ASSERT_TRUE(submitted);
  q.waitAndRun(1000);  // the submissions woke it
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(q.runReady(), 0u);
}

TEST(MainQueue, SyncFromAnotherThreadWaitsForTheDrainer) {
  MainQueue q("test-main");
  std::atomic<bool> ran{false}, returned{false};
  std::thread caller([&] {
    q.sync([&] { ran = true; });
    returned = true;
  });
  while (!returned) q.waitAndRun(100);
  caller.join();
  EXPECT_TRUE(ran);
  // Inside a task, sync runs inline rather than waiting for itself.
  bool inner = false;
  q.async([&] { q.sync([&] { inner = true; }); });
  q.runReady();
  EXPECT_TRUE(inner);
}

TEST(MainQueue, TimersRunWhenDueAndNotOnceCancelled) {
  ManualClock clock;
  MainQueue q("test-main", clock);
  int fired = 0;
  q.asyncAfter(50 * kNanosPerMilli, [&] { ++fired; });
  auto cancelled = q.asyncAfter(50 * kNanosPerMilli, [&] { fired += 100; });
  cancelled.cancel();
  EXPECT_EQ(q.runReady(), 0u);
  clock.advance(50 * kNanosPerMilli);
  q.waitAndRun(0);
  EXPECT_EQ(fired, 1);
}

TEST(MainQueue, AnotherDescriptorWakesTheWaitAndIsReported) {
  MainQueue q("test-main");
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pollfd extra[1] = {{p[0], POLLIN, 0}};
  q.waitAndRun(0, extra);
  EXPECT_EQ(extra[0].revents, 0);
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  q.waitAndRun(1000, extra);
  EXPECT_TRUE(extra[0].revents & POLLIN);
  ::close(p[0]);
  ::close(p[1]);
}

// A loop run inside a task (the application host's) serves work queued together with that task,
// although the outer run has already taken the wake-up for it.
TEST(MainQueue, ALoopInsideATaskRunsWorkQueuedBeforeIt) {
  MainQueue q;
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false, rescued = false, rescuedBeforeB = true;
  // Ends the nested wait should the queued work never run, so that the test fails instead of hanging.
  std::thread rescue([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished; })) {
      rescued = true;
      q.async([] {});
    }
  });
  q.async([&] { q.waitAndRun(-1); });
  q.async([&] {
    std::lock_guard lock(mu);
    rescuedBeforeB = rescued;
  });
  q.waitAndRun(-1);
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  rescue.join();
  EXPECT_FALSE(rescuedBeforeB);
}

TEST(OnMain, WorkSubmittedTwiceRunsOnceOnTheMainQueue) {
  VirtualScheduler sched;
  auto main = sched.makeQueue("main");
  int runs = 0;
  bool onMainQueue = false;
  onMain(*main, [&] {
    ++runs;
    onMainQueue = main->isCurrent();
  });
  EXPECT_EQ(sched.runReady(), 2u);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(onMainQueue);
}

TEST(OnceFlag, OnlyTheFirstClaimWins) {
  OnceFlag flag;
  EXPECT_TRUE(flag.claim());
  EXPECT_FALSE(flag.claim());
  EXPECT_FALSE(flag.claim());
}

}  // namespace
}  // namespace tal::base
