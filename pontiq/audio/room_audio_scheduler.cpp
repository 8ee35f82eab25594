#include "pontiq/audio/room_audio_scheduler.h"

#include <cmath>

#include "base/executor.h"

namespace pontiq::audio {

void ScheduledWork::cancel() {
  std::function<void()> block;
  {
    std::lock_guard guard(lock_);
    block.swap(cancelBlock_);
  }
  if (block) block();
}

namespace {

// One timer: re-armed after each run until cancelled.
struct Timer {
  std::mutex mu;
  bool cancelled = false;
  tal::base::TaskHandle pending;
  tal::base::SerialQueue* queue = nullptr;
  int64_t interval = 0;
  bool repeats = false;
  std::function<void()> handler;

  static void arm(const std::shared_ptr<Timer>& t, int64_t delay) {
    std::lock_guard guard(t->mu);
    if (t->cancelled) return;
    t->pending = t->queue->asyncAfter(delay, [t] {
      {
        std::lock_guard inner(t->mu);
        if (t->cancelled) return;
      }
      t->handler();
      if (t->repeats) arm(t, t->interval);
    });
  }

  void cancel() {
    std::lock_guard guard(mu);
    cancelled = true;
    pending.cancel();
  }
};

std::shared_ptr<ScheduledWork> start(tal::base::SerialQueue& queue, int64_t delay, int64_t interval, bool repeats,
                                     std::function<void()> handler) {
  auto timer = std::make_shared<Timer>();
  timer->queue = &queue;
  timer->interval = interval;
  timer->repeats = repeats;
  timer->handler = std::move(handler);
  Timer::arm(timer, delay);
  return std::make_shared<ScheduledWork>([timer] { timer->cancel(); });
}

}  // namespace

std::shared_ptr<ScheduledWork> DispatchScheduler::repeating(int64_t intervalNanos, tal::base::SerialQueue& queue,
                                                            std::function<void()> handler) {
  const int64_t interval = intervalNanos > 0 ? intervalNanos : 0;
  return start(queue, interval, interval, true, std::move(handler));
}

std::shared_ptr<ScheduledWork> DispatchScheduler::once(double delaySeconds, tal::base::SerialQueue& queue,
                                                       std::function<void()> handler) {
  const double seconds = std::isfinite(delaySeconds) && delaySeconds > 0 ? delaySeconds : 0.0;
  const auto delay = static_cast<int64_t>(std::llround(std::min(seconds, 9.0e9) * 1e9));
  return start(queue, delay, 0, false, std::move(handler));
}

}  // namespace pontiq::audio
