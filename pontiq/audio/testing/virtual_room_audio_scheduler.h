#pragma once
// Timers on virtual time for tests of components that schedule on queues of their own (such as
// the attachment client's heartbeat queue): work for a queue that is not a virtual queue runs on a
// stand-in virtual queue instead. Records every request with the label of the queue asked for.

#include <mutex>
#include <string>
#include <vector>

#include "base/executor.h"
#include "pontiq/audio/room_audio_scheduler.h"

namespace pontiq::audio::testing {

class VirtualRoomAudioScheduler final : public RoomAudioScheduler {
 public:
  struct Request {
    bool repeats = false;
    int64_t intervalNanos = 0;
    double delaySeconds = 0;
    std::string queue;
  };

  explicit VirtualRoomAudioScheduler(tal::base::VirtualScheduler& scheduler)
      : standIn_(scheduler.makeQueue("stand-in")) {}

  std::shared_ptr<ScheduledWork> repeating(int64_t intervalNanos, tal::base::SerialQueue& queue,
                                           std::function<void()> handler) override {
    record({true, intervalNanos, 0, queue.label()});
    return inner_.repeating(intervalNanos, target(queue), std::move(handler));
  }
  std::shared_ptr<ScheduledWork> once(double delaySeconds, tal::base::SerialQueue& queue,
                                      std::function<void()> handler) override {
    record({false, 0, delaySeconds, queue.label()});
    return inner_.once(delaySeconds, target(queue), std::move(handler));
  }

  std::vector<Request> requests() const {
    std::lock_guard guard(mu_);
    return requests_;
  }

 private:
  tal::base::SerialQueue& target(tal::base::SerialQueue& queue) {
    return dynamic_cast<tal::base::VirtualQueue*>(&queue) != nullptr ? queue : *standIn_;
  }
  void record(Request r) {
    std::lock_guard guard(mu_);
    requests_.push_back(std::move(r));
  }

  std::unique_ptr<tal::base::VirtualQueue> standIn_;
  DispatchScheduler inner_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace pontiq::audio::testing
