#pragma once
// The bridge's hold on the machine's audio hardware: recording the laptop's own microphone,
// playing on its own speakers and capturing the output mix through a muting process tap. The
// owner stops and restarts a stream when told that something it depends on changed.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio/audio_hal.h"

namespace tal::base {
class SerialQueue;
class ThreadQueue;
}  // namespace tal::base

namespace pontiq::audio {

// Sample rate and channel count of a device stream of interleaved 32-bit floats.
struct AudioStreamShape {
  double sampleRate = 0;
  int channels = 0;
  friend bool operator==(const AudioStreamShape&, const AudioStreamShape&) = default;
};

// Names one started stream.
struct AudioIOHandle {
  uint64_t id = 0;
  friend bool operator==(const AudioIOHandle&, const AudioIOHandle&) = default;
  friend auto operator<=>(const AudioIOHandle&, const AudioIOHandle&) = default;
};

struct RoomAudioHardwareError {
  std::string operation;
  int32_t status = 0;
  // "<operation> failed: <status>"
  std::string description() const;
  // The description on one log line: spaces and control characters become underscores; at most
  // 80 characters.
  std::string logValue() const;
  friend bool operator==(const RoomAudioHardwareError&, const RoomAudioHardwareError&) = default;
};

struct AudioDeviceCandidate {
  platform::audio::ObjectID id = 0;
  std::string uid;
  bool builtIn = false;
  friend bool operator==(const AudioDeviceCandidate&, const AudioDeviceCandidate&) = default;
};

// Called on the device's real-time thread with (interleaved floats, frames, channels): input to
// read, or output to fill.
using AudioBlock = std::function<void(float* samples, int frames, int channels)>;
// Called once per start, when the stream's shape is known and before the device starts.
using MakeAudioBlock = std::function<AudioBlock(const AudioStreamShape&)>;
using AudioIOResult = std::expected<AudioIOHandle, RoomAudioHardwareError>;

class RoomAudioHardware {
 public:
  virtual ~RoomAudioHardware() = default;
  virtual AudioIOResult startInput(MakeAudioBlock make, std::function<void()> onReconfigure) = 0;
  virtual AudioIOResult startOutput(MakeAudioBlock make, std::function<void()> onReconfigure) = 0;
  // The system's output mix minus the processes `excluding`, muted on the real output meanwhile.
  virtual AudioIOResult startTap(std::vector<int32_t> excluding, MakeAudioBlock make,
                                 std::function<void()> onReconfigure) = 0;
  // A handle that names no running stream is ignored.
  virtual void stop(AudioIOHandle handle) = 0;
};

// The room-audio helper's virtual devices and the helpers' own private devices.
bool isTalvaneAudioDevice(std::string_view uid);
// The default when it is a candidate, else the first built-in one, else the first; never one of ours.
std::optional<AudioDeviceCandidate> chooseOwnDevice(std::optional<platform::audio::ObjectID> defaultID,
                                                    std::span<const AudioDeviceCandidate> candidates);

inline constexpr char kRoomAudioTapName[] = "com.talvane.desktop.pontiq.room-audio-tap";
inline constexpr char kRoomAudioTapAggregateName[] = "talvane-pontiq-room-audio-tap";
inline constexpr char kRoomAudioListenerQueue[] = "com.talvane.pontiq.room-audio.listeners";

class SystemRoomAudioHardware final : public RoomAudioHardware {
 public:
  struct Options {
    std::function<void(const std::string&)> log;
    // Where property listeners run; by default a serial queue of the layer's own.
    tal::base::SerialQueue* listenerQueue = nullptr;
    // Fresh UUID strings for tap descriptions and aggregate UIDs.
    std::function<std::string()> uuid;
  };

  SystemRoomAudioHardware(platform::audio::AudioHal& hal, Options options);
  ~SystemRoomAudioHardware() override;
  SystemRoomAudioHardware(const SystemRoomAudioHardware&) = delete;
  SystemRoomAudioHardware& operator=(const SystemRoomAudioHardware&) = delete;

  AudioIOResult startInput(MakeAudioBlock make, std::function<void()> onReconfigure) override;
  AudioIOResult startOutput(MakeAudioBlock make, std::function<void()> onReconfigure) override;
  AudioIOResult startTap(std::vector<int32_t> excluding, MakeAudioBlock make,
                         std::function<void()> onReconfigure) override;
  void stop(AudioIOHandle handle) override;

  // The laptop's own device for scope::kInput or scope::kOutput.
  std::optional<AudioDeviceCandidate> ownDevice(uint32_t deviceScope);
  std::expected<AudioStreamShape, RoomAudioHardwareError> streamShape(platform::audio::ObjectID device,
                                                                      uint32_t deviceScope);

 private:
  struct Listener {
    platform::audio::ObjectID object = 0;
    platform::audio::PropertyAddress address;
    platform::audio::ListenerID id = 0;
  };
  struct Stream {
    platform::audio::ObjectID ioDevice = 0;
    platform::audio::IOProcID procID = 0;
    std::optional<platform::audio::ObjectID> aggregate;
    std::optional<platform::audio::ObjectID> tap;
    std::vector<Listener> listeners;
  };

  AudioIOResult startDevice(uint32_t deviceScope, MakeAudioBlock make, std::function<void()> onReconfigure);
  std::expected<platform::audio::IOProcID, RoomAudioHardwareError> createProc(platform::audio::ObjectID device,
                                                                              bool output, AudioBlock block);
  void addListener(Stream& stream, platform::audio::ObjectID object, platform::audio::PropertyAddress address,
                   const std::function<void()>& onReconfigure);
  AudioIOResult begin(std::unique_ptr<Stream> stream);
  void tearDown(Stream& stream);
  void log(const std::string& line) const;

  platform::audio::AudioHal& hal_;
  Options options_;
  std::unique_ptr<tal::base::ThreadQueue> ownQueue_;
  tal::base::SerialQueue* listenerQueue_;
  std::mutex lock_;
  std::map<uint64_t, std::unique_ptr<Stream>> streams_;
  uint64_t nextID_ = 1;
};

}  // namespace pontiq::audio
