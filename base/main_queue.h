#pragma once
// The queue a program's main thread drains: work that must run on the main thread (the window
// picker, for one) is submitted here from any thread, and the main loop runs it between its waits
// for other descriptors (the shutdown signals). One per process through main(); tests make their own.

#include <poll.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"

namespace tal::base {

class MainQueue final : public SerialQueue {
 public:
  explicit MainQueue(std::string label = "main", const Clock& clock = SystemClock::instance());
  ~MainQueue() override;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // The process's main queue.
  static MainQueue& main();

  void async(std::function<void()> fn) override;
  // From another thread: waits until the draining thread has run fn. From inside a task of this
  // queue: runs fn inline.
  void sync(std::function<void()> fn) override;
  TaskHandle asyncAfter(int64_t delayNanos, std::function<void()> fn) override;

  // On the draining thread: runs every task due now, including those they submit for now.
  size_t runReady();
  // On the draining thread: waits up to timeoutMillis (-1: no bound) for work of this queue or for
  // one of `extra` to become readable, then runs what is due. The revents of `extra` are set.
  void waitAndRun(int timeoutMillis, std::span<pollfd> extra = {});

 private:
  using Timed = TimedTask;
  void wake();
  // Milliseconds until the earliest timer, rounded up; -1 when none is pending.
  int timerWaitMillis();

  const Clock& clock_;
  int wakeFd_ = -1;
  std::mutex mu_;
  std::queue<std::function<void()>> ready_;
  std::priority_queue<Timed, std::vector<Timed>, std::greater<>> timers_;
  uint64_t seq_ = 0;
};

// Claimed by its first caller only.
class OnceFlag {
 public:
  bool claim() {
    std::lock_guard g(lock_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
  }

 private:
  std::mutex lock_;
  bool claimed_ = false;
};

// Runs work once on the main thread: submitted twice to the main queue (as a run-loop block and as
// a dispatch block would be), the first to run does it.
void onMain(SerialQueue& main, std::function<void()> work);

}  // namespace tal::base
