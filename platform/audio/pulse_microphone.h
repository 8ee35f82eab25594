#pragma once
// The microphone on a PulseAudio-compatible sound server, through the PulseAudioHal's one connection
// and device model: its input devices (sources that are not monitors; unique id = source name,
// display name = description) in the model's order, and its default input. A session records its
// device as 16-bit mono 48 kHz (the server converts) through an I/O procedure of the HAL; a buffer's
// host time is CLOCK_MONOTONIC at delivery less the stream's latency. Linux asks no consent: the
// state is always granted. Without a server there is no device.

#include <string>

#include "platform/audio/microphone.h"
#include "platform/audio/pulse_audio_hal.h"

namespace platform::audio {

class PulseMicrophone final : public Microphone {
 public:
  // The HAL must outlive the microphone and its sessions.
  explicit PulseMicrophone(PulseAudioHal& hal);

  MicrophoneAuthorization authorizationStatus() const override { return MicrophoneAuthorization::kAuthorized; }
  void requestAccess(std::function<void(bool)> done) override { done(true); }
  std::vector<MicrophoneDevice> devices() override;
  std::optional<MicrophoneDevice> deviceWithUniqueID(const std::string& uid) override;
  std::optional<MicrophoneDevice> defaultDevice() override;
  std::expected<std::unique_ptr<MicrophoneSession>, std::string> makeSession(const MicrophoneDevice& device) override;

 private:
  std::optional<MicrophoneDevice> describe(ObjectID id);
  std::vector<std::pair<ObjectID, MicrophoneDevice>> inputDevices();
  PulseAudioHal& hal_;
};

}  // namespace platform::audio
