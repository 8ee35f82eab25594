#include "sidecar/app/timers.h"

#include <pthread.h>

#include "base/clock.h"

namespace sidecar::app {

namespace {
int64_t now() {
  return tal::base::SystemClock::instance().monotonicNanos();
}
}  // namespace

std::shared_ptr<RepeatingTimer> RepeatingTimer::start(tal::base::SerialQueue& queue, int64_t firstDelayNanos,
                                                      int64_t intervalNanos, std::function<void()> fn) {
  std::shared_ptr<RepeatingTimer> timer(new RepeatingTimer(queue, intervalNanos, std::move(fn)));
  timer->self_ = timer;
  timer->arm(now() + firstDelayNanos);
  return timer;
}

void RepeatingTimer::arm(int64_t due) {
  std::lock_guard lock(mu_);
  if (cancelled_) return;
  // The chain holds the timer weakly: once its owner lets go, no firing is left to run.
  const std::weak_ptr<RepeatingTimer> weak = self_;
  pending_ = queue_.asyncAfter(std::max<int64_t>(0, due - now()), [weak, due] {
    const auto t = weak.lock();
    if (!t) return;
    {
      std::lock_guard guard(t->mu_);
      if (t->cancelled_) return;
    }
    t->fn_();
    t->arm(due + t->interval_);
  });
}

void RepeatingTimer::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  pending_.cancel();
}

WorkerPool::WorkerPool(std::string name, int threads) {
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this, name] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
          if (tasks_.empty()) return;
          task = std::move(tasks_.front());
          tasks_.pop_front();
        }
        task();
      }
    });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::async(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
  }
  cv_.notify_one();
}

}  // namespace sidecar::app
