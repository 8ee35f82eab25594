#pragma once
// The room audio bridge's controller: follows the parent's requests, the live link and the
// room-audio helper's in-use words through the routing rules, runs the matching audio paths on the
// laptop's devices and the shared region, writes the region's source word and reports its state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pontiq/app/room_audio.h"
#include "pontiq/audio/room_audio_client.h"
#include "pontiq/audio/room_audio_hardware.h"
#include "pontiq/audio/room_audio_paths.h"
#include "pontiq/audio/room_audio_scheduler.h"
#include "pontiq/audio/room_mic_writer.h"
#include "pontiq/core/routing.h"

namespace tal::base {
class SerialQueue;
}

namespace pontiq::audio {

inline constexpr char kRoomAudioEngineQueue[] = "com.talvane.pontiq.room-audio";
inline constexpr char kRoomAudioSenderQueue[] = "com.talvane.pontiq.room-audio.speaker";

class RoomAudioEngine final : public app::RoomAudioEngine {
 public:
  struct Parts {
    std::shared_ptr<RoomAudioHardware> hardware;
    std::shared_ptr<RoomAudioAttaching> attacher;
    std::shared_ptr<RoomMicWriter> roomMic;
    std::shared_ptr<RoomAudioScheduler> scheduler;
    std::function<uint64_t()> now;
    int32_t ownPid = 0;
    SpeakerSender::Send send;
    std::function<void(const std::string&)> log;
    std::function<void(const core::RoomAudioBridgeStatus&)> onStatus;
    // The engine's and the senders' queues; each one absent is made with a thread of its own.
    std::shared_ptr<tal::base::SerialQueue> queue;
    std::shared_ptr<tal::base::SerialQueue> senderQueue;
  };

  explicit RoomAudioEngine(Parts parts);
  // Shuts down first (unless done), so nothing runs on the engine's behalf afterwards.
  ~RoomAudioEngine() override;
  RoomAudioEngine(const RoomAudioEngine&) = delete;
  RoomAudioEngine& operator=(const RoomAudioEngine&) = delete;

  void update(const core::RoomAudioRequest& request) override;
  void setLink(std::optional<uint64_t> generation, bool carries) override;
  void setAudioLost(bool lost) override;
  // Synchronous: never call it from the engine's queue.
  void shutdown() override;
  RoomMicWriter& roomMic() const { return *roomMic_; }

 private:
  struct Core;
  std::shared_ptr<tal::base::SerialQueue> queue_;
  std::shared_ptr<tal::base::SerialQueue> senderQueue_;
  std::shared_ptr<RoomMicWriter> roomMic_;
  std::shared_ptr<Core> core_;
};

}  // namespace pontiq::audio
