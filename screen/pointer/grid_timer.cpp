#include "screen/pointer/grid_timer.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>

#include "sidecar/core/host_clock.h"

namespace tal::screen {

uint64_t GridTimer::firstDeadline(uint64_t t0, uint64_t now, uint64_t period) {
  if (now <= t0) return t0;
  return t0 + ((now - t0) + period - 1) / period * period;
}

uint64_t GridTimer::nextDeadline(uint64_t due, uint64_t now, uint64_t period) {
  if (now < due + period) return due + period;
  // Late by a period or more: skip to the first grid instant after now.
  return due + ((now - due) / period + 1) * period;
}

struct QueueGridTimer::State {
  base::SerialQueue& queue;
  const base::Clock& clock;
  std::mutex mu;
  bool cancelled = false;
  uint64_t period = 0;
  std::function<void()> fire;
  base::TaskHandle pending;
};

QueueGridTimer::QueueGridTimer(base::SerialQueue& queue, const base::Clock& clock)
    : state_(std::make_shared<State>(queue, clock)) {}

void QueueGridTimer::start(uint64_t firstNs, uint64_t periodNs, std::function<void()> fire) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->period = periodNs;
    state_->fire = std::move(fire);
  }
  arm(state_, firstNs);
}

void QueueGridTimer::arm(const std::shared_ptr<State>& state, uint64_t due) {
  std::lock_guard lock(state->mu);
  if (state->cancelled) return;
  const auto now = static_cast<uint64_t>(state->clock.monotonicNanos());
  const int64_t delay = due > now ? static_cast<int64_t>(due - now) : 0;
  state->pending = state->queue.asyncAfter(delay, [state, due] {
    std::function<void()> fire;
    {
      std::lock_guard held(state->mu);
      if (state->cancelled) return;
      fire = state->fire;
    }
    fire();
    arm(state, nextDeadline(due, static_cast<uint64_t>(state->clock.monotonicNanos()), state->period));
  });
}

void QueueGridTimer::cancel() {
  std::lock_guard lock(state_->mu);
  state_->cancelled = true;
  state_->pending.cancel();
  state_->fire = nullptr;
}

ThreadGridTimer::~ThreadGridTimer() {
  cancel();
  if (!thread_.joinable()) return;
  // Released from inside a firing: the thread ends by itself once it sees the cancel.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void ThreadGridTimer::start(uint64_t firstNs, uint64_t periodNs, std::function<void()> fire) {
  thread_ = std::thread([cancelled = cancelled_, firstNs, periodNs, fire = std::move(fire), name = name_] {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    uint64_t due = firstNs;
    for (;;) {
      timespec ts{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
        if (cancelled->load(std::memory_order_acquire)) return;
      }
      if (cancelled->load(std::memory_order_acquire)) return;
      fire();
      due = nextDeadline(due, sidecar::core::HostClock::nowNanos(), periodNs);
    }
  });
}

void ThreadGridTimer::cancel() { cancelled_->store(true, std::memory_order_release); }

}  // namespace tal::screen
