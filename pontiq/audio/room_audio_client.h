#pragma once
// The attachment to the room-audio helper service: obtains the shared audio region, keeps it alive
// with a heartbeat, and reattaches after any failure with a jittered back-off. Attachment and loss
// reach the owner through two callbacks on its queue; the client never touches the rings.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/service/service_connection.h"
#include "pontiq/audio/mapped_region.h"
#include "pontiq/audio/retry_backoff.h"
#include "pontiq/audio/room_audio_scheduler.h"

namespace tal::base {
class SerialQueue;
}

namespace pontiq::audio {

// What the room-audio engine holds.
class RoomAudioAttaching {
 public:
  using Attached = std::function<void(std::shared_ptr<MappedRegion>)>;
  using Detached = std::function<void()>;
  virtual ~RoomAudioAttaching() = default;
  virtual void start(tal::base::SerialQueue& queue, Attached attached, Detached detached) = 0;
  virtual void stop() = 0;
};

class RoomAudioClient final : public RoomAudioAttaching {
 public:
  static constexpr std::string_view kServiceName = "com.talvane.desktop.room-audio.helper";
  static constexpr std::string_view kHelperIdentifier = "com.talvane.desktop.room-audio";
  static constexpr std::string_view kHeartbeatQueue = "com.talvane.pontiq.room-audio.heartbeat";
  static constexpr int64_t kHeartbeatNanos = 50'000'000;

  struct Environment {
    std::function<std::optional<std::string>()> requirement;
    std::function<std::shared_ptr<platform::service::ServiceConnection>(tal::base::SerialQueue&)> connect;
    std::shared_ptr<RoomAudioScheduler> scheduler;
    std::function<double()> random;  // uniform in [0, 1)
    std::function<uint64_t()> now;   // nanoseconds
    // The installed helper service, timers on the queues, a seeded generator, the uptime clock.
    static Environment live();
  };

  RoomAudioClient(Environment environment, std::function<void(const std::string&)> log);
  // Ends whatever is under way without callbacks; call on the owner's queue, or once stopped.
  ~RoomAudioClient() override;
  RoomAudioClient(const RoomAudioClient&) = delete;
  RoomAudioClient& operator=(const RoomAudioClient&) = delete;

  // On `queue` only. Ignored while running; otherwise attempts at once, with a fresh back-off.
  void start(tal::base::SerialQueue& queue, Attached attached, Detached detached) override;
  // On the queue only. Forgets the region without invalidating it (its owner does that) and
  // without the loss callback.
  void stop() override;

  // The requirement the helper must satisfy: signed by this program's own team as the room-audio
  // helper. Nothing when this program has no team.
  static std::optional<std::string> daemonRequirement();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Why an attach reply's body refuses the attachment ("reply-type", "refused-version",
// "refused-other", "reply-version"), or nothing when it accepts it.
std::optional<std::string_view> attachReplyRefusal(const nlohmann::json& body);

}  // namespace pontiq::audio
