#pragma once
// The two pieces of dispatch the sidecar needs beyond serial queues: a repeating timer on a queue
// with a fixed period (each firing is scheduled from the first, so the period does not drift), and
// a small pool of worker threads for work that may block (permission prompts, window look-ups).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/executor.h"

namespace sidecar::app {

class RepeatingTimer {
 public:
  // First runs `fn` on `queue` after `firstDelayNanos`, then every `intervalNanos`, until cancelled.
  static std::shared_ptr<RepeatingTimer> start(tal::base::SerialQueue& queue, int64_t firstDelayNanos,
                                               int64_t intervalNanos, std::function<void()> fn);
  // From any thread; a firing already running finishes, no later one starts.
  void cancel();

 private:
  RepeatingTimer(tal::base::SerialQueue& queue, int64_t intervalNanos, std::function<void()> fn)
      : queue_(queue), interval_(intervalNanos), fn_(std::move(fn)) {}
  void arm(int64_t due);

  tal::base::SerialQueue& queue_;
  int64_t interval_;
  std::function<void()> fn_;
  std::mutex mu_;
  bool cancelled_ = false;
  tal::base::TaskHandle pending_;
  std::weak_ptr<RepeatingTimer> self_;
};

class WorkerPool {
 public:
  WorkerPool(std::string name, int threads);
  // Runs what was submitted, then joins.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void async(std::function<void()> fn);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace sidecar::app
