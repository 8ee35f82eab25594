#include "pontiq/app/live_room_audio.h"

#include <unistd.h>

#include "base/executor.h"
#include "platform/audio/pulse_audio_hal.h"
#include "pontiq/audio/room_audio_engine.h"
#include "room-audio/shared/room_audio_shared.h"

namespace pontiq::app {

namespace {

// The listeners' queue outlives the backend, whose server thread may post to it until it is gone.
struct LiveHardware {
  explicit LiveHardware(std::function<void(const std::string&)> log)
      : hal(halOptions()), hardware(hal, {std::move(log), &listeners, {}}) {}
  static platform::audio::PulseAudioHal::Options halOptions() {
    platform::audio::PulseAudioHal::Options o;
    o.applicationName = "talvane-pontiq";
    // Start-up does not wait long for a sound server; one that answers later still joins.
    o.startTimeoutNanos = 500'000'000;
    return o;
  }
  tal::base::ThreadQueue listeners{audio::kRoomAudioListenerQueue};
  platform::audio::PulseAudioHal hal;
  audio::SystemRoomAudioHardware hardware;
};

}  // namespace

std::unique_ptr<RoomAudioEngine> makeLiveRoomAudioEngine(RoomAudioParts parts) {
  std::function<void(const std::string&)> log = [sink = parts.log](const std::string& line) {
    if (sink) sink(line);
  };
  auto live = std::make_shared<LiveHardware>(log);
  audio::RoomAudioEngine::Parts p;
  p.hardware = std::shared_ptr<audio::RoomAudioHardware>(live, &live->hardware);
  p.attacher = std::make_shared<audio::RoomAudioClient>(audio::RoomAudioClient::Environment::live(), log);
  p.roomMic = parts.roomMic;
  p.scheduler = std::make_shared<audio::DispatchScheduler>();
  p.now = [] { return room_audio_now_ns(); };
  p.ownPid = static_cast<int32_t>(getpid());
  p.send = [send = parts.send](const int16_t* samples, int count) {
    return send ? send(samples, count) : audio::SpeakerSendResult::failed;
  };
  p.log = log;
  p.onStatus = parts.status;
  return std::make_unique<audio::RoomAudioEngine>(std::move(p));
}

}  // namespace pontiq::app
