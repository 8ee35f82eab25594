#pragma once
// The microphone on a PulseAudio-compatible sound server. Devices and the default input come from
// the PulseAudioHal's device model (its input devices: sources that are not monitors; unique id =
// source name, display name = description). A session records its source as 16-bit mono 48 kHz
// (the server converts) on a reader thread of its own; a buffer's host time is CLOCK_MONOTONIC at
// delivery less the stream's latency. Linux asks no consent: the state is always granted.

#include <string>

#include "platform/audio/microphone.h"
#include "platform/audio/pulse_audio_hal.h"

namespace platform::audio {

class PulseMicrophone final : public Microphone {
 public:
  // `server`: the server to record from; none lets libpulse pick (as the HAL's own default).
  PulseMicrophone(PulseAudioHal& hal, std::optional<std::string> server = std::nullopt);

  MicrophoneAuthorization authorizationStatus() const override { return MicrophoneAuthorization::kAuthorized; }
  void requestAccess(std::function<void(bool)> done) override { done(true); }
  std::vector<MicrophoneDevice> devices() override;
  std::optional<MicrophoneDevice> deviceWithUniqueID(const std::string& uid) override;
  std::optional<MicrophoneDevice> defaultDevice() override;
  std::expected<std::unique_ptr<MicrophoneSession>, std::string> makeSession(const MicrophoneDevice& device) override;

 private:
  std::optional<MicrophoneDevice> describe(ObjectID id);
  PulseAudioHal& hal_;
  std::optional<std::string> server_;
};

}  // namespace platform::audio
