#pragma once
// What the self-mute needs of the machine's audio: the default input, its input mute switches and
// volumes by element, a muting tap that silences every process but a few, and listeners on the
// default devices. Errors are values; nothing throws.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pontiq::media {

using AudioDeviceID = uint32_t;

struct TapHandle {
  uint64_t id = 0;
  bool operator==(const TapHandle&) const = default;
};

struct AudioHardwareError {
  std::string operation;
  int32_t status = 0;
  std::string description() const;
  bool operator==(const AudioHardwareError&) const = default;
};
std::string logToken(const AudioHardwareError& error);

// Removes one listener when cancelled; cancels at most once. Dropping it leaves the listener in place.
class ListenerToken {
 public:
  explicit ListenerToken(std::function<void()> cancel) : cancelBlock_(std::move(cancel)) {}
  void cancel() {
    std::function<void()> block;
    {
      std::lock_guard guard(lock_);
      block = std::exchange(cancelBlock_, nullptr);
    }
    if (block) block();
  }

 private:
  std::mutex lock_;
  std::function<void()> cancelBlock_;
};

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;
  virtual std::optional<AudioDeviceID> defaultInputDevice() = 0;
  virtual std::optional<std::string> uid(AudioDeviceID device) = 0;
  virtual std::optional<AudioDeviceID> device(const std::string& uid) = 0;
  // Elements whose input mute (or volume) can be set: the main element 0 alone, every channel, or none.
  virtual std::vector<uint32_t> inputMuteElements(AudioDeviceID device) = 0;
  virtual std::optional<bool> inputMute(AudioDeviceID device, uint32_t element) = 0;
  virtual std::expected<void, AudioHardwareError> setInputMute(bool on, AudioDeviceID device, uint32_t element) = 0;
  virtual std::vector<uint32_t> inputVolumeElements(AudioDeviceID device) = 0;
  virtual std::optional<float> inputVolume(AudioDeviceID device, uint32_t element) = 0;
  virtual std::expected<void, AudioHardwareError> setInputVolume(float volume, AudioDeviceID device,
                                                                 uint32_t element) = 0;
  // While the tap lives, everything played is silenced except the sound of the spared processes.
  virtual std::expected<TapHandle, AudioHardwareError> createMutedGlobalTap(const std::vector<int32_t>& sparedPids) = 0;
  virtual void destroyTap(TapHandle tap) = 0;
  // The handler runs on the layer's one listener queue; nothing when it could not be installed.
  virtual std::shared_ptr<ListenerToken> onDefaultInputChange(std::function<void()> handler) = 0;
  virtual std::shared_ptr<ListenerToken> onDefaultOutputChange(std::function<void()> handler) = 0;
};

}  // namespace pontiq::media
