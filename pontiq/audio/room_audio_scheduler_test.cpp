#include "pontiq/audio/room_audio_scheduler.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/executor.h"

namespace pontiq::audio {
namespace {

using tal::base::kNanosPerMilli;

TEST(ScheduledWork, CancelRunsTheActionOnce) {
  int cancels = 0;
  ScheduledWork work([&] { ++cancels; });
  work.cancel();
  work.cancel();
  EXPECT_EQ(cancels, 1);
}

TEST(DispatchScheduler, RepeatingFiresEveryIntervalUntilCancelled) {
  tal::base::VirtualScheduler sched;
  auto queue = sched.makeQueue("room_audio");
  DispatchScheduler scheduler(sched.clock());
  int fired = 0;
  auto work = scheduler.repeating(10 * kNanosPerMilli, *queue, [&] {
    EXPECT_TRUE(queue->isCurrent());
    ++fired;
  });
  sched.runFor(10 * kNanosPerMilli - 1);
  EXPECT_EQ(fired, 0);  // not before one interval
  sched.runFor(1);
  EXPECT_EQ(fired, 1);
  sched.runFor(45 * kNanosPerMilli);
  EXPECT_EQ(fired, 5);
  work->cancel();
  sched.runFor(100 * kNanosPerMilli);
  EXPECT_EQ(fired, 5);
  EXPECT_EQ(sched.pending(), 0u);
}

TEST(DispatchScheduler, CancelFromInsideTheHandlerStopsRepeating) {
  tal::base::VirtualScheduler sched;
  auto queue = sched.makeQueue("room_audio");
  DispatchScheduler scheduler(sched.clock());
  int fired = 0;
  std::shared_ptr<ScheduledWork> work;
  work = scheduler.repeating(20 * kNanosPerMilli, *queue, [&] {
    if (++fired == 3) work->cancel();
  });
  sched.runFor(1000 * kNanosPerMilli);
  EXPECT_EQ(fired, 3);
}

TEST(DispatchScheduler, RepeatingKeepsToItsGridWhateverTheHandlerTakes) {
  tal::base::VirtualScheduler sched;
  auto queue = sched.makeQueue("room_audio");
  DispatchScheduler scheduler(sched.clock());
  const int64_t start = sched.now();
  std::vector<int64_t> firedAt;
  auto work = scheduler.repeating(10 * kNanosPerMilli, *queue, [&] {
    firedAt.push_back((sched.now() - start) / kNanosPerMilli);
    // The handler's own time; the third run overruns two whole periods.
    sched.clock().advance((firedAt.size() == 3 ? 25 : 3) * kNanosPerMilli);
  });
  sched.runUntil(start + 100 * kNanosPerMilli);
  work->cancel();
  // Missed periods (40, 50) are skipped: one late firing, then the grid again.
  EXPECT_EQ(firedAt, (std::vector<int64_t>{10, 20, 30, 55, 60, 70, 80, 90, 100}));
}

TEST(DispatchScheduler, Once) {
  tal::base::VirtualScheduler sched;
  auto queue = sched.makeQueue("room_audio");
  DispatchScheduler scheduler(sched.clock());
  struct Case {
    double delay;
    int64_t firesAt;
  };
  for (const Case c : {Case{-1, 0}, Case{0, 0}, Case{0.25, 250 * kNanosPerMilli}}) {
    const int64_t start = sched.now();
    int64_t firedAt = -1;
    auto work = scheduler.once(c.delay, *queue, [&] { firedAt = sched.now() - start; });
    sched.runUntilIdle();
    EXPECT_EQ(firedAt, c.firesAt) << c.delay;
  }
  bool fired = false;
  auto work = scheduler.once(1, *queue, [&] { fired = true; });
  work->cancel();
  sched.runUntilIdle();
  EXPECT_FALSE(fired);
}

TEST(DispatchScheduler, OnARealQueue) {
  tal::base::ThreadQueue queue("room_audio.timers");
  DispatchScheduler scheduler;
  std::atomic<int> fired{0};
  const auto start = std::chrono::steady_clock::now();
  std::atomic<int64_t> firstAfter{-1};
  auto work = scheduler.repeating(10 * kNanosPerMilli, queue, [&] {
    if (fired.fetch_add(1) == 0) {
      firstAfter =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    }
  });
  while (fired.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  work->cancel();
  queue.sync([] {});
  const int after = fired.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(fired.load(), after);
  EXPECT_GE(firstAfter.load(), 10 * kNanosPerMilli);
}

}  // namespace
}  // namespace pontiq::audio
