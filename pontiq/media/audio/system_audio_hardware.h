#pragma once
// The self-mute's audio hardware on the platform's audio layer: device and system properties, a
// muting global process tap carried by a private aggregate device, and property listeners on a
// serial queue of its own.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/executor.h"
#include "platform/audio/audio_hal.h"
#include "pontiq/media/audio/audio_hardware.h"

namespace pontiq::media {

class SystemAudioHardware final : public AudioHardware {
 public:
  using Log = std::function<void(std::string_view)>;
  // Channel elements beyond this many are not looked at.
  static constexpr uint32_t kMaxChannelElements = 64;

  // `hal` must outlive this object and every tap it made.
  SystemAudioHardware(std::shared_ptr<platform::audio::AudioHal> hal, Log log);

  std::optional<AudioDeviceID> defaultInputDevice() override;
  std::optional<std::string> uid(AudioDeviceID device) override;
  std::optional<AudioDeviceID> device(const std::string& uid) override;
  std::vector<uint32_t> inputMuteElements(AudioDeviceID device) override;
  std::optional<bool> inputMute(AudioDeviceID device, uint32_t element) override;
  std::expected<void, AudioHardwareError> setInputMute(bool on, AudioDeviceID device, uint32_t element) override;
  std::vector<uint32_t> inputVolumeElements(AudioDeviceID device) override;
  std::optional<float> inputVolume(AudioDeviceID device, uint32_t element) override;
  std::expected<void, AudioHardwareError> setInputVolume(float volume, AudioDeviceID device, uint32_t element) override;
  std::expected<TapHandle, AudioHardwareError> createMutedGlobalTap(const std::vector<int32_t>& sparedPids) override;
  void destroyTap(TapHandle tap) override;
  std::shared_ptr<ListenerToken> onDefaultInputChange(std::function<void()> handler) override;
  std::shared_ptr<ListenerToken> onDefaultOutputChange(std::function<void()> handler) override;

  // Every device id, in the layer's order; empty when they cannot be read.
  std::vector<AudioDeviceID> allDevices();

 private:
  struct LiveTap {
    platform::audio::ObjectID tapID = 0;
    platform::audio::ObjectID aggregateID = 0;
    platform::audio::IOProcID procID = 0;
  };
  std::vector<uint32_t> settableInputElements(AudioDeviceID device, uint32_t selector);
  uint32_t inputChannelCount(AudioDeviceID device);
  std::shared_ptr<ListenerToken> listen(uint32_t selector, std::function<void()> handler);

  std::shared_ptr<platform::audio::AudioHal> hal_;
  Log log_;
  std::mutex lock_;
  std::map<uint64_t, LiveTap> taps_;
  uint64_t nextTapID_ = 1;
  std::shared_ptr<tal::base::SerialQueue> listenerQueue_;
};

}  // namespace pontiq::media

namespace pontiq::media {
// The machine's sound server (PulseAudio or pipewire-pulse) as the self-mute's hardware.
std::shared_ptr<AudioHardware> makeSoundServerAudioHardware(SystemAudioHardware::Log log);
}  // namespace pontiq::media
