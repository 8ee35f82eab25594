#include "pontiq/audio/room_audio_scheduler.h"

#include <algorithm>
#include <cmath>

#include "base/clock.h"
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

// One timer. A repeating one fires on the grid start + k x interval: each period is armed for its
// due time, so neither the handler's run time nor the queue's latency stretches the period. Periods
// missed altogether are skipped, as one late firing.
struct Timer {
  std::mutex mu;
  bool cancelled = false;
  tal::base::TaskHandle pending;
  tal::base::SerialQueue* queue = nullptr;
  const tal::base::Clock* clock = nullptr;
  int64_t interval = 0;
  bool repeats = false;
  int64_t due = 0;
  std::function<void()> handler;

  static void arm(const std::shared_ptr<Timer>& t) {
    std::lock_guard guard(t->mu);
    if (t->cancelled) return;
    const int64_t delay = std::max<int64_t>(0, t->due - t->clock->monotonicNanos());
    t->pending = t->queue->asyncAfter(delay, [t] {
      {
        std::lock_guard inner(t->mu);
        if (t->cancelled) return;
      }
      t->handler();
      if (!t->repeats) return;
      {
        std::lock_guard inner(t->mu);
        const int64_t now = t->clock->monotonicNanos();
        t->due += t->interval;
        if (t->interval > 0 && t->due <= now) t->due += (now - t->due) / t->interval * t->interval;
        if (t->interval == 0) t->due = now;
      }
      arm(t);
    });
  }

  void cancel() {
    std::lock_guard guard(mu);
    cancelled = true;
    pending.cancel();
  }
};

std::shared_ptr<ScheduledWork> start(const tal::base::Clock& clock, tal::base::SerialQueue& queue, int64_t delay,
                                     int64_t interval, bool repeats, std::function<void()> handler) {
  auto timer = std::make_shared<Timer>();
  timer->queue = &queue;
  timer->clock = &clock;
  timer->interval = interval;
  timer->repeats = repeats;
  timer->due = clock.monotonicNanos() + delay;
  timer->handler = std::move(handler);
  Timer::arm(timer);
  return std::make_shared<ScheduledWork>([timer] { timer->cancel(); });
}

}  // namespace

std::shared_ptr<ScheduledWork> DispatchScheduler::repeating(int64_t intervalNanos, tal::base::SerialQueue& queue,
                                                            std::function<void()> handler) {
  const int64_t interval = intervalNanos > 0 ? intervalNanos : 0;
  return start(clock_, queue, interval, interval, true, std::move(handler));
}

std::shared_ptr<ScheduledWork> DispatchScheduler::once(double delaySeconds, tal::base::SerialQueue& queue,
                                                       std::function<void()> handler) {
  const double seconds = std::isfinite(delaySeconds) && delaySeconds > 0 ? delaySeconds : 0.0;
  const auto delay = static_cast<int64_t>(std::llround(std::min(seconds, 9.0e9) * 1e9));
  return start(clock_, queue, delay, 0, false, std::move(handler));
}

}  // namespace pontiq::audio
