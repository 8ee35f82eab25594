#include "pontiq/audio/room_audio_hardware.h"

#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "base/executor.h"
#include "base/uuid.h"

namespace pontiq::audio {

namespace pa = platform::audio;

namespace {

constexpr pa::OSStatus kBadDevice = pa::status::kBadDevice;
constexpr pa::OSStatus kUnsupported = pa::status::kUnsupportedOperation;

pa::PropertyAddress addr(uint32_t selector, uint32_t scope = pa::scope::kGlobal) {
  return {selector, scope, 0};
}

template <typename T>
std::optional<T> readValue(pa::AudioHal& hal, pa::ObjectID object, const pa::PropertyAddress& address,
                           std::span<const std::byte> qualifier = {}) {
  T value{};
  uint32_t size = sizeof(T);
  if (hal.getPropertyData(object, address, qualifier, size, &value) != 0 || size != sizeof(T)) return std::nullopt;
  return value;
}

std::optional<std::vector<std::byte>> readBytes(pa::AudioHal& hal, pa::ObjectID object,
                                                const pa::PropertyAddress& address) {
  uint32_t size = 0;
  if (hal.getPropertyDataSize(object, address, {}, size) != 0) return std::nullopt;
  std::vector<std::byte> bytes(size);
  if (size > 0 && hal.getPropertyData(object, address, {}, size, bytes.data()) != 0) return std::nullopt;
  bytes.resize(size);
  return bytes;
}

std::vector<pa::ObjectID> readIDs(pa::AudioHal& hal, pa::ObjectID object, const pa::PropertyAddress& address) {
  std::vector<pa::ObjectID> ids;
  const auto bytes = readBytes(hal, object, address);
  if (!bytes) return ids;
  ids.resize(bytes->size() / sizeof(pa::ObjectID));
  if (!ids.empty()) std::memcpy(ids.data(), bytes->data(), ids.size() * sizeof(pa::ObjectID));
  return ids;
}

bool isFloat32PCM(const pa::StreamDescription& d) {
  return d.formatID == pa::kFormatLinearPCM && (d.formatFlags & pa::kFormatFlagIsFloat) != 0 && d.bitsPerChannel == 32;
}

std::expected<AudioStreamShape, RoomAudioHardwareError> shapeOf(const pa::StreamDescription& format,
                                                                std::optional<double> nominalRate,
                                                                const char* operation) {
  AudioStreamShape shape;
  shape.channels = (format.formatFlags & pa::kFormatFlagIsNonInterleaved) != 0
                       ? 1
                       : static_cast<int>(std::min<uint32_t>(format.channelsPerFrame, 1u << 20));
  shape.sampleRate = nominalRate && *nominalRate > 0 ? *nominalRate : format.sampleRate;
  if (!std::isfinite(shape.sampleRate) || shape.sampleRate < 8000 || shape.sampleRate > 384000 || shape.channels < 1 ||
      shape.channels > 64) {
    return std::unexpected(RoomAudioHardwareError{operation, kUnsupported});
  }
  return shape;
}

// Hands the first buffer to the block when it holds whole frames.
void deliverFirst(const AudioBlock& block, const pa::AudioBuffer& buffer) {
  const uint32_t c = buffer.numberChannels;
  if (buffer.data == nullptr || c == 0 || buffer.dataByteSize < 4 * c) return;
  block(static_cast<float*>(buffer.data), static_cast<int>(buffer.dataByteSize / (4 * c)), static_cast<int>(c));
}

}  // namespace

std::string RoomAudioHardwareError::description() const {
  return fmt::format("{} failed: {}", operation, status);
}

std::string RoomAudioHardwareError::logValue() const {
  std::string text = description();
  for (char& ch : text) {
    if (static_cast<unsigned char>(ch) <= 0x20 || ch == 0x7F) ch = '_';
  }
  if (text.size() > 80) text.resize(80);
  return text;
}

bool isTalvaneAudioDevice(std::string_view uid) {
  return uid == "com.talvane.desktop.room-audio.mic" || uid == "com.talvane.desktop.room-audio.speakers" ||
         uid.starts_with("com.talvane.desktop.") || uid.starts_with("lab.talvane.pontiq.");
}

std::optional<AudioDeviceCandidate> chooseOwnDevice(std::optional<pa::ObjectID> defaultID,
                                                    std::span<const AudioDeviceCandidate> candidates) {
  std::vector<AudioDeviceCandidate> usable;
  for (const auto& c : candidates) {
    if (!isTalvaneAudioDevice(c.uid)) usable.push_back(c);
  }
  if (defaultID) {
    for (const auto& c : usable) {
      if (c.id == *defaultID) return c;
    }
  }
  for (const auto& c : usable) {
    if (c.builtIn) return c;
  }
  if (!usable.empty()) return usable.front();
  return std::nullopt;
}

SystemRoomAudioHardware::SystemRoomAudioHardware(pa::AudioHal& hal, Options options)
    : hal_(hal), options_(std::move(options)) {
  if (!options_.uuid) options_.uuid = tal::base::randomUUID;
  if (options_.listenerQueue == nullptr) ownQueue_ = std::make_unique<tal::base::ThreadQueue>(kRoomAudioListenerQueue);
  listenerQueue_ = options_.listenerQueue != nullptr ? options_.listenerQueue : ownQueue_.get();
}

// Streams still running belong to the owner, which stops every stream it started.
SystemRoomAudioHardware::~SystemRoomAudioHardware() = default;

void SystemRoomAudioHardware::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

std::optional<AudioDeviceCandidate> SystemRoomAudioHardware::ownDevice(uint32_t deviceScope) {
  std::vector<AudioDeviceCandidate> candidates;
  for (const pa::ObjectID id : readIDs(hal_, pa::kSystemObject, addr(pa::selector::kDevices))) {
    const auto config = readBytes(hal_, id, addr(pa::selector::kStreamConfiguration, deviceScope));
    if (!config) continue;
    uint64_t channels = 0;
    for (const auto& b : pa::decodeStreamConfiguration(*config)) channels += b.numberChannels;
    if (channels == 0) continue;
    std::optional<std::string> uid;
    if (hal_.getPropertyString(id, addr(pa::selector::kDeviceUID), uid) != 0 || !uid) continue;
    const auto transport = readValue<uint32_t>(hal_, id, addr(pa::selector::kTransportType));
    candidates.push_back({id, *uid, transport == pa::transport::kBuiltIn});
  }
  const uint32_t defaultSelector =
      deviceScope == pa::scope::kInput ? pa::selector::kDefaultInputDevice : pa::selector::kDefaultOutputDevice;
  std::optional<pa::ObjectID> defaultID = readValue<pa::ObjectID>(hal_, pa::kSystemObject, addr(defaultSelector));
  if (defaultID == pa::ObjectID{0}) defaultID.reset();
  return chooseOwnDevice(defaultID, candidates);
}

std::expected<AudioStreamShape, RoomAudioHardwareError> SystemRoomAudioHardware::streamShape(pa::ObjectID device,
                                                                                             uint32_t deviceScope) {
  const RoomAudioHardwareError formatError{"stream format", kUnsupported};
  const auto streams = readIDs(hal_, device, addr(pa::selector::kStreams, deviceScope));
  if (streams.empty()) return std::unexpected(formatError);
  const auto format = readValue<pa::StreamDescription>(hal_, streams.front(), addr(pa::selector::kVirtualFormat));
  if (!format || !isFloat32PCM(*format)) return std::unexpected(formatError);
  return shapeOf(*format, readValue<double>(hal_, device, addr(pa::selector::kNominalSampleRate)), "stream shape");
}

std::expected<pa::IOProcID, RoomAudioHardwareError> SystemRoomAudioHardware::createProc(pa::ObjectID device,
                                                                                        bool output, AudioBlock block) {
  pa::IOBlock io;
  if (output) {
    io = [block = std::move(block)](const pa::AudioTimeStamp&, std::span<const pa::AudioBuffer>,
                                    const pa::AudioTimeStamp&, std::span<pa::AudioBuffer> out,
                                    const pa::AudioTimeStamp&) {
      // Whatever the block leaves unwritten plays as silence.
      for (auto& b : out) {
        if (b.data != nullptr) std::memset(b.data, 0, b.dataByteSize);
      }
      if (!out.empty() && block) deliverFirst(block, out[0]);
    };
  } else {
    io = [block = std::move(block)](const pa::AudioTimeStamp&, std::span<const pa::AudioBuffer> in,
                                    const pa::AudioTimeStamp&, std::span<pa::AudioBuffer>, const pa::AudioTimeStamp&) {
      if (!in.empty() && block) deliverFirst(block, in[0]);
    };
  }
  pa::IOProcID id = 0;
  const pa::OSStatus status = hal_.createIOProcID(device, std::move(io), id);
  if (status != 0) return std::unexpected(RoomAudioHardwareError{"AudioDeviceCreateIOProcIDWithBlock", status});
  return id;
}

void SystemRoomAudioHardware::addListener(Stream& stream, pa::ObjectID object, pa::PropertyAddress address,
                                          const std::function<void()>& onReconfigure) {
  pa::ListenerID id = 0;
  const pa::OSStatus status = hal_.addPropertyListener(
      object, address, *listenerQueue_,
      [onReconfigure](std::span<const pa::PropertyAddress>) {
        if (onReconfigure) onReconfigure();
      },
      id);
  if (status != 0) {
    log(fmt::format("room_audio.listener_failed selector={}", address.selector));
    return;
  }
  stream.listeners.push_back({object, address, id});
}

AudioIOResult SystemRoomAudioHardware::begin(std::unique_ptr<Stream> stream) {
  const pa::OSStatus status = hal_.deviceStart(stream->ioDevice, stream->procID);
  if (status != 0) {
    tearDown(*stream);
    return std::unexpected(RoomAudioHardwareError{"AudioDeviceStart", status});
  }
  std::lock_guard guard(lock_);
  const uint64_t id = nextID_++;
  streams_[id] = std::move(stream);
  return AudioIOHandle{id};
}

void SystemRoomAudioHardware::tearDown(Stream& stream) {
  for (const auto& l : stream.listeners) hal_.removePropertyListener(l.object, l.address, l.id);
  stream.listeners.clear();
  hal_.deviceStop(stream.ioDevice, stream.procID);
  hal_.destroyIOProcID(stream.ioDevice, stream.procID);
  if (stream.aggregate) hal_.destroyAggregateDevice(*stream.aggregate);
  if (stream.tap) hal_.destroyProcessTap(*stream.tap);
}

AudioIOResult SystemRoomAudioHardware::startDevice(uint32_t deviceScope, MakeAudioBlock make,
                                                   std::function<void()> onReconfigure) {
  const bool output = deviceScope == pa::scope::kOutput;
  const auto device = ownDevice(deviceScope);
  if (!device) {
    return std::unexpected(RoomAudioHardwareError{output ? "own output device" : "own input device", kBadDevice});
  }
  const auto shape = streamShape(device->id, deviceScope);
  if (!shape) return std::unexpected(shape.error());
  AudioBlock block = make ? make(*shape) : AudioBlock{};
  const auto proc = createProc(device->id, output, std::move(block));
  if (!proc) return std::unexpected(proc.error());
  auto stream = std::make_unique<Stream>();
  stream->ioDevice = device->id;
  stream->procID = *proc;
  addListener(*stream, device->id, addr(pa::selector::kNominalSampleRate), onReconfigure);
  addListener(*stream, device->id, addr(pa::selector::kIsAlive), onReconfigure);
  addListener(*stream, device->id, addr(pa::selector::kStreamConfiguration, deviceScope), onReconfigure);
  addListener(*stream, pa::kSystemObject,
              addr(output ? pa::selector::kDefaultOutputDevice : pa::selector::kDefaultInputDevice), onReconfigure);
  return begin(std::move(stream));
}

AudioIOResult SystemRoomAudioHardware::startInput(MakeAudioBlock make, std::function<void()> onReconfigure) {
  return startDevice(pa::scope::kInput, std::move(make), std::move(onReconfigure));
}

AudioIOResult SystemRoomAudioHardware::startOutput(MakeAudioBlock make, std::function<void()> onReconfigure) {
  return startDevice(pa::scope::kOutput, std::move(make), std::move(onReconfigure));
}

AudioIOResult SystemRoomAudioHardware::startTap(std::vector<int32_t> excluding, MakeAudioBlock make,
                                                std::function<void()> onReconfigure) {
  std::vector<pa::ObjectID> processes;
  size_t unresolved = 0;
  for (const int32_t pid : excluding) {
    const auto object = readValue<pa::ObjectID>(
        hal_, pa::kSystemObject, addr(pa::selector::kTranslatePIDToProcessObject), std::as_bytes(std::span(&pid, 1)));
    if (object && *object != 0) {
      processes.push_back(*object);
    } else {
      ++unresolved;
    }
  }
  if (unresolved > 0) {
    log(fmt::format("room_audio.tap_exclude unresolved={} resolved={}", unresolved, processes.size()));
  }

  pa::TapDescription description;
  description.mixdown = pa::TapDescription::Mixdown::stereo;
  description.processes = std::move(processes);
  description.name = kRoomAudioTapName;
  description.isPrivate = true;
  description.muteBehavior = pa::TapDescription::MuteBehavior::muted;
  description.uuid = options_.uuid();
  pa::ObjectID tap = 0;
  if (const pa::OSStatus status = hal_.createProcessTap(description, tap); status != 0) {
    return std::unexpected(RoomAudioHardwareError{"AudioHardwareCreateProcessTap", status});
  }

  const auto format = readValue<pa::StreamDescription>(hal_, tap, addr(pa::selector::kTapFormat));
  const auto output = ownDevice(pa::scope::kOutput);
  if (!format || !isFloat32PCM(*format) || !output || output->uid.empty()) {
    hal_.destroyProcessTap(tap);
    return std::unexpected(RoomAudioHardwareError{"tap format or own output", kUnsupported});
  }

  pa::AggregateDescription aggregate;
  aggregate.name = kRoomAudioTapAggregateName;
  aggregate.uid = std::string(kRoomAudioTapName) + "." + options_.uuid();
  aggregate.master = output->uid;
  aggregate.isPrivate = true;
  aggregate.stacked = false;
  aggregate.tapAutoStart = true;
  aggregate.subdevices = {output->uid};
  aggregate.taps = {{description.uuid, true}};
  pa::ObjectID device = 0;
  if (const pa::OSStatus status = hal_.createAggregateDevice(aggregate, device); status != 0) {
    hal_.destroyProcessTap(tap);
    return std::unexpected(RoomAudioHardwareError{"AudioHardwareCreateAggregateDevice", status});
  }

  const auto shape =
      shapeOf(*format, readValue<double>(hal_, device, addr(pa::selector::kNominalSampleRate)), "tap shape");
  if (!shape) {
    hal_.destroyAggregateDevice(device);
    hal_.destroyProcessTap(tap);
    return std::unexpected(shape.error());
  }
  AudioBlock block = make ? make(*shape) : AudioBlock{};
  const auto proc = createProc(device, false, std::move(block));
  if (!proc) {
    hal_.destroyAggregateDevice(device);
    hal_.destroyProcessTap(tap);
    return std::unexpected(proc.error());
  }
  auto stream = std::make_unique<Stream>();
  stream->ioDevice = device;
  stream->procID = *proc;
  stream->aggregate = device;
  stream->tap = tap;
  addListener(*stream, device, addr(pa::selector::kNominalSampleRate), onReconfigure);
  addListener(*stream, output->id, addr(pa::selector::kIsAlive), onReconfigure);
  addListener(*stream, pa::kSystemObject, addr(pa::selector::kDefaultOutputDevice), onReconfigure);
  return begin(std::move(stream));
}

void SystemRoomAudioHardware::stop(AudioIOHandle handle) {
  std::unique_ptr<Stream> stream;
  {
    std::lock_guard guard(lock_);
    const auto it = streams_.find(handle.id);
    if (it == streams_.end()) return;
    stream = std::move(it->second);
    streams_.erase(it);
  }
  tearDown(*stream);
}

}  // namespace pontiq::audio
