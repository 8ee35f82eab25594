#pragma once
// A strict repeating timer on host-clock instants first + k·period. A firing that comes late is one
// firing, never a burst: the next deadline is the next grid instant after it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/executor.h"

namespace tal::screen {

class GridTimer {
 public:
  virtual ~GridTimer() = default;
  // Calls fire at each deadline, one call at a time. Called once.
  virtual void start(uint64_t firstNs, uint64_t periodNs, std::function<void()> fire) = 0;
  // No firing starts once it returns (one already running completes). Any thread, any number of
  // times.
  virtual void cancel() = 0;

  // The first grid instant t0 + k·period at or after now (t0 itself when now is not after it).
  static uint64_t firstDeadline(uint64_t t0, uint64_t now, uint64_t period);
  // The deadline after a firing due at `due` that ran at `now`.
  static uint64_t nextDeadline(uint64_t due, uint64_t now, uint64_t period);
};

// Fires on a serial queue through its timed tasks: with a virtual scheduler, on virtual time.
class QueueGridTimer final : public GridTimer {
 public:
  // The queue and the clock outlive the timer.
  QueueGridTimer(base::SerialQueue& queue, const base::Clock& clock);
  ~QueueGridTimer() override { cancel(); }
  void start(uint64_t firstNs, uint64_t periodNs, std::function<void()> fire) override;
  void cancel() override;

 private:
  // Shared with the armed task, which may outlive the timer when a firing releases it.
  struct State;
  static void arm(const std::shared_ptr<State>& state, uint64_t due);
  std::shared_ptr<State> state_;
};

// Fires on a thread of its own that sleeps to each deadline on CLOCK_MONOTONIC (the host clock)
// with an absolute time, so no error builds up from one period to the next.
class ThreadGridTimer final : public GridTimer {
 public:
  explicit ThreadGridTimer(std::string threadName) : name_(std::move(threadName)) {}
  ~ThreadGridTimer() override;
  void start(uint64_t firstNs, uint64_t periodNs, std::function<void()> fire) override;
  void cancel() override;

 private:
  std::string name_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
};

}  // namespace tal::screen
