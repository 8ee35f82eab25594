#include "platform/audio/pulse_microphone.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <time.h>

#include <atomic>
#include <thread>

#include "base/executor.h"

namespace platform::audio {

namespace {

constexpr size_t kFramesPerRead = 480;  // 10 ms

uint64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

class PulseMicrophoneSession final : public MicrophoneSession {
 public:
  PulseMicrophoneSession(std::optional<std::string> server, std::string source)
      : server_(std::move(server)), source_(std::move(source)) {}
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
    if (running_) return;
    const pa_sample_spec format{PA_SAMPLE_S16LE, MicrophoneBuffer::kSampleRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(kFramesPerRead * sizeof(int16_t));
    int error = 0;
    stream_ = pa_simple_new(server_ ? server_->c_str() : nullptr, "talvane", PA_STREAM_RECORD, source_.c_str(),
                            "narration", &format, nullptr, &attr, &error);
    if (stream_ == nullptr) return;
    running_ = true;
    reader_ = std::thread([this] { read(); });
  }
  bool isRunning() const override { return running_; }
  void stopRunning() override {
    running_ = false;
    if (reader_.joinable()) reader_.join();
    if (stream_ != nullptr) pa_simple_free(stream_);
    stream_ = nullptr;
  }

 private:
  void read() {
    while (running_) {
      MicrophoneBuffer b;
      b.samples.resize(kFramesPerRead);
      int error = 0;
      if (pa_simple_read(stream_, b.samples.data(), b.samples.size() * sizeof(int16_t), &error) < 0) break;
      const uint64_t now = monotonicNanos();
      const pa_usec_t latency = pa_simple_get_latency(stream_, &error);
      // The first sample of the block was heard one block plus the stream's latency ago.
      const uint64_t back = (latency == static_cast<pa_usec_t>(-1) ? 0 : latency * 1000) +
                            kFramesPerRead * 1'000'000'000u / MicrophoneBuffer::kSampleRate;
      b.hostTimeNs = now > back ? now - back : 0;
      if (running_ && onBuffer_ && queue_ != nullptr)
        queue_->async([cb = onBuffer_, b = std::move(b)] { cb(b); });
    }
    running_ = false;
  }

  const std::optional<std::string> server_;
  const std::string source_;
  std::function<void(const MicrophoneBuffer&)> onBuffer_;
  tal::base::SerialQueue* queue_ = nullptr;
  pa_simple* stream_ = nullptr;
  std::atomic<bool> running_{false};
  std::thread reader_;
};

std::optional<std::string> stringProperty(PulseAudioHal& hal, ObjectID id, uint32_t selector) {
  std::optional<std::string> out;
  if (hal.getPropertyString(id, PropertyAddress{selector, scope::kGlobal, 0}, out) != 0) return std::nullopt;
  return out;
}

}  // namespace

PulseMicrophone::PulseMicrophone(PulseAudioHal& hal, std::optional<std::string> server)
    : hal_(hal), server_(std::move(server)) {}

std::optional<MicrophoneDevice> PulseMicrophone::describe(ObjectID id) {
  uint32_t size = 0;
  if (hal_.getPropertyDataSize(id, PropertyAddress{selector::kStreams, scope::kInput, 0}, {}, size) != 0 || size == 0)
    return std::nullopt;
  auto uid = stringProperty(hal_, id, selector::kDeviceUID);
  auto name = stringProperty(hal_, id, selector::kName);
  if (!uid) return std::nullopt;
  return MicrophoneDevice{*uid, name.value_or(*uid)};
}

std::vector<MicrophoneDevice> PulseMicrophone::devices() {
  std::vector<MicrophoneDevice> out;
  const PropertyAddress all{selector::kDevices, scope::kGlobal, 0};
  uint32_t size = 0;
  if (hal_.getPropertyDataSize(kSystemObject, all, {}, size) != 0 || size == 0) return out;
  std::vector<ObjectID> ids(size / sizeof(ObjectID));
  size = static_cast<uint32_t>(ids.size() * sizeof(ObjectID));
  if (hal_.getPropertyData(kSystemObject, all, {}, size, ids.data()) != 0) return out;
  ids.resize(size / sizeof(ObjectID));
  for (ObjectID id : ids)
    if (auto d = describe(id)) out.push_back(std::move(*d));
  return out;
}

std::optional<MicrophoneDevice> PulseMicrophone::deviceWithUniqueID(const std::string& uid) {
  for (auto& d : devices())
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
  if (!deviceWithUniqueID(device.uniqueID)) return std::unexpected("no input device " + device.uniqueID);
  return std::make_unique<PulseMicrophoneSession>(server_, device.uniqueID);
}

}  // namespace platform::audio
