#pragma once
// Every periodic or delayed action of the room audio bridge goes through this: the region
// heartbeat, attachment retries, speaker pumps and the in-use poll. Injected, so tests run the
// bridge on virtual time.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace tal::base {
class SerialQueue;
}

namespace pontiq::audio {

// A cancellable handle. A handler already dispatched when cancel() is called may still run once,
// so handlers check their owner's state first.
class ScheduledWork {
 public:
  explicit ScheduledWork(std::function<void()> cancel) : cancelBlock_(std::move(cancel)) {}
  // Stops the work: the cancel action runs at most once, never under the lock. Any thread.
  void cancel();

 private:
  std::mutex lock_;
  std::function<void()> cancelBlock_;
};

class RoomAudioScheduler {
 public:
  virtual ~RoomAudioScheduler() = default;
  // Runs `handler` on `queue` every `intervalNanos`, first after one interval.
  virtual std::shared_ptr<ScheduledWork> repeating(int64_t intervalNanos, tal::base::SerialQueue& queue,
                                                   std::function<void()> handler) = 0;
  // Runs `handler` once on `queue` after `delaySeconds` (zero or less: as soon as possible).
  virtual std::shared_ptr<ScheduledWork> once(double delaySeconds, tal::base::SerialQueue& queue,
                                              std::function<void()> handler) = 0;
};

// Timers on the queues' own delayed execution; `clock` must be the queues' own time base.
class DispatchScheduler final : public RoomAudioScheduler {
 public:
  explicit DispatchScheduler(const tal::base::Clock& clock = tal::base::SystemClock::instance()) : clock_(clock) {}
  std::shared_ptr<ScheduledWork> repeating(int64_t intervalNanos, tal::base::SerialQueue& queue,
                                           std::function<void()> handler) override;
  std::shared_ptr<ScheduledWork> once(double delaySeconds, tal::base::SerialQueue& queue,
                                      std::function<void()> handler) override;

 private:
  const tal::base::Clock& clock_;
};

}  // namespace pontiq::audio
