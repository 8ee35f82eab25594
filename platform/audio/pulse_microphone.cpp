#include "platform/audio/pulse_microphone.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/executor.h"

namespace platform::audio {

namespace {

class PulseMicrophoneSession final : public MicrophoneSession {
 public:
  PulseMicrophoneSession(PulseAudioHal& hal, ObjectID device) : hal_(hal), device_(device) {}
  ~PulseMicrophoneSession() override { stopRunning(); }

  bool canAddInput() const override { return true; }
  void addInput() override {}
  bool canAddOutput() const override { return true; }
  void addOutput() override {}
  void setSampleBufferDelegate(std::function<void(const MicrophoneBuffer&)> onBuffer,
                               tal::base::SerialQueue& queue) override {
    onBuffer_ = std::move(onBuffer);
    queue_ = &queue;
  }

  void startRunning() override {
    std::lock_guard lock(mu_);
    if (proc_) return;
    IOProcID id = 0;
    auto deliver = [this](const AudioTimeStamp&, std::span<const AudioBuffer> input, const AudioTimeStamp& inputTime,
                          std::span<AudioBuffer>, const AudioTimeStamp&) {
      if (input.empty() || !onBuffer_ || queue_ == nullptr) return;
      MicrophoneBuffer b;
      b.samples.resize(input[0].dataByteSize / sizeof(int16_t));
      if (b.samples.empty()) return;
      std::memcpy(b.samples.data(), input[0].data, b.samples.size() * sizeof(int16_t));
      b.hostTimeNs = inputTime.hostTime;
      queue_->async([cb = onBuffer_, b = std::move(b)] { cb(b); });
    };
    if (hal_.createInt16RecordingIOProcID(device_, MicrophoneBuffer::kSampleRate, deliver, id) != 0) return;
    if (hal_.deviceStart(device_, id) != 0) {
      hal_.destroyIOProcID(device_, id);
      return;
    }
    proc_ = id;
  }
  bool isRunning() const override {
    std::lock_guard lock(mu_);
    return proc_.has_value();
  }
  // Once the procedure is destroyed no callback runs, so nothing more reaches the queue.
  void stopRunning() override {
    std::lock_guard lock(mu_);
    if (!proc_) return;
    hal_.deviceStop(device_, *proc_);
    hal_.destroyIOProcID(device_, *proc_);
    proc_.reset();
  }

 private:
  PulseAudioHal& hal_;
  const ObjectID device_;
  std::function<void(const MicrophoneBuffer&)> onBuffer_;
  tal::base::SerialQueue* queue_ = nullptr;
  mutable std::mutex mu_;
  std::optional<IOProcID> proc_;
};

std::optional<std::string> stringProperty(PulseAudioHal& hal, ObjectID id, uint32_t selector) {
  std::optional<std::string> out;
  if (hal.getPropertyString(id, PropertyAddress{selector, scope::kGlobal, 0}, out) != 0) return std::nullopt;
  return out;
}

}  // namespace

PulseMicrophone::PulseMicrophone(PulseAudioHal& hal) : hal_(hal) {}

std::optional<MicrophoneDevice> PulseMicrophone::describe(ObjectID id) {
  // Input-scope devices only: the sources that are not a sink's monitor.
  uint32_t size = 0;
  if (hal_.getPropertyDataSize(id, PropertyAddress{selector::kStreams, scope::kInput, 0}, {}, size) != 0 || size == 0)
    return std::nullopt;
  auto uid = stringProperty(hal_, id, selector::kDeviceUID);
  auto name = stringProperty(hal_, id, selector::kName);
  if (!uid) return std::nullopt;
  return MicrophoneDevice{*uid, name.value_or(*uid)};
}

std::vector<std::pair<ObjectID, MicrophoneDevice>> PulseMicrophone::inputDevices() {
  std::vector<std::pair<ObjectID, MicrophoneDevice>> out;
  const PropertyAddress all{selector::kDevices, scope::kGlobal, 0};
  uint32_t size = 0;
  if (hal_.getPropertyDataSize(kSystemObject, all, {}, size) != 0 || size == 0) return out;
  std::vector<ObjectID> ids(size / sizeof(ObjectID));
  size = static_cast<uint32_t>(ids.size() * sizeof(ObjectID));
  if (hal_.getPropertyData(kSystemObject, all, {}, size, ids.data()) != 0) return out;
  ids.resize(size / sizeof(ObjectID));
  for (ObjectID id : ids)
    if (auto d = describe(id)) out.emplace_back(id, std::move(*d));
  return out;
}

std::vector<MicrophoneDevice> PulseMicrophone::devices() {
  std::vector<MicrophoneDevice> out;
  for (auto& [id, d] : inputDevices()) out.push_back(std::move(d));
  return out;
}

std::optional<MicrophoneDevice> PulseMicrophone::deviceWithUniqueID(const std::string& uid) {
  for (auto& [id, d] : inputDevices())
    if (d.uniqueID == uid) return d;
  return std::nullopt;
}

std::optional<MicrophoneDevice> PulseMicrophone::defaultDevice() {
  ObjectID id = 0;
  uint32_t size = sizeof id;
  if (hal_.getPropertyData(kSystemObject, PropertyAddress{selector::kDefaultInputDevice, scope::kGlobal, 0}, {}, size,
                           &id) != 0 ||
      id == 0)
    return std::nullopt;
  return describe(id);
}

std::expected<std::unique_ptr<MicrophoneSession>, std::string> PulseMicrophone::makeSession(
    const MicrophoneDevice& device) {
  for (auto& [id, d] : inputDevices())
    if (d.uniqueID == device.uniqueID) return std::make_unique<PulseMicrophoneSession>(hal_, id);
  return std::unexpected("no input device " + device.uniqueID);
}

}  // namespace platform::audio
