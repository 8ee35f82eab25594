#pragma once
// Microphone capture: the permission, the devices that can record (unique id and display name, in
// the platform's order), the default input, and a capture session on one device whose input and
// output may each be refused. A running session delivers 16-bit mono 48 kHz buffers, each stamped
// with the host time (CLOCK_MONOTONIC nanoseconds) of its first sample, on the queue it was given.
//
// Backends: ScriptedMicrophone (deterministic, for tests) and PulseMicrophone (the sound server).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tal::base {
class SerialQueue;
}

namespace platform::audio {

enum class MicrophoneAuthorization { kNotDetermined, kRestricted, kDenied, kAuthorized, kOther };

struct MicrophoneDevice {
  std::string uniqueID;
  std::string displayName;
  bool operator==(const MicrophoneDevice&) const = default;
};

struct MicrophoneBuffer {
  static constexpr int kSampleRate = 48000;
  std::vector<int16_t> samples;  // mono, one sample per frame
  uint64_t hostTimeNs = 0;       // host time of the first sample
};

class MicrophoneSession {
 public:
  virtual ~MicrophoneSession() = default;
  virtual bool canAddInput() const = 0;
  virtual void addInput() = 0;
  virtual bool canAddOutput() const = 0;
  virtual void addOutput() = 0;
  // Buffers go to `onBuffer`, called on `queue`; set before startRunning.
  virtual void setSampleBufferDelegate(std::function<void(const MicrophoneBuffer&)> onBuffer,
                                       tal::base::SerialQueue& queue) = 0;
  virtual void startRunning() = 0;
  virtual bool isRunning() const = 0;
  // Returns once no more buffers will be submitted to the queue.
  virtual void stopRunning() = 0;
};

class Microphone {
 public:
  virtual ~Microphone() = default;
  virtual MicrophoneAuthorization authorizationStatus() const = 0;
  // The answer may come later, on any thread.
  virtual void requestAccess(std::function<void(bool granted)> done) = 0;
  virtual std::vector<MicrophoneDevice> devices() = 0;
  virtual std::optional<MicrophoneDevice> deviceWithUniqueID(const std::string& uid) = 0;
  virtual std::optional<MicrophoneDevice> defaultDevice() = 0;
  // A session on the device's input; an error is the platform's text.
  virtual std::expected<std::unique_ptr<MicrophoneSession>, std::string> makeSession(
      const MicrophoneDevice& device) = 0;
};

}  // namespace platform::audio
