#include "platform/audio/sim_audio_hal.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/executor.h"
#include "platform/audio/property_bytes.h"

namespace platform::audio {

StreamDescription StreamDescription::float32(double rate, uint32_t channels) {
  StreamDescription d;
  d.sampleRate = rate;
  d.formatID = kFormatLinearPCM;
  d.formatFlags = kFormatFlagIsFloat | kFormatFlagIsPacked;
  d.bytesPerPacket = 4 * channels;
  d.framesPerPacket = 1;
  d.bytesPerFrame = 4 * channels;
  d.channelsPerFrame = channels;
  d.bitsPerChannel = 32;
  return d;
}

std::vector<std::byte> encodeStreamConfiguration(std::span<const uint32_t> channelsPerBuffer) {
  std::vector<std::byte> out(8 + sizeof(AudioBuffer) * channelsPerBuffer.size());
  const auto n = static_cast<uint32_t>(channelsPerBuffer.size());
  std::memcpy(out.data(), &n, 4);
  for (size_t i = 0; i < channelsPerBuffer.size(); ++i) {
    AudioBuffer b;
    b.numberChannels = channelsPerBuffer[i];
    std::memcpy(out.data() + 8 + i * sizeof(AudioBuffer), &b, sizeof b);
  }
  return out;
}

std::vector<AudioBuffer> decodeStreamConfiguration(std::span<const std::byte> bytes) {
  std::vector<AudioBuffer> out;
  if (bytes.size() < 4) return out;
  uint32_t n = 0;
  std::memcpy(&n, bytes.data(), 4);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t at = 8 + size_t{i} * sizeof(AudioBuffer);
    if (at + sizeof(AudioBuffer) > bytes.size()) break;
    AudioBuffer b;
    std::memcpy(&b, bytes.data() + at, sizeof b);
    b.data = nullptr;
    out.push_back(b);
  }
  return out;
}

SimAudioHal::SimAudioHal() {
  Object system;
  system.kind = Kind::system;
  objects_[kSystemObject] = std::move(system);
  objects_[kSystemObject].props[global(selector::kDefaultInputDevice)] = bytesOf(ObjectID{0});
  objects_[kSystemObject].props[global(selector::kDefaultOutputDevice)] = bytesOf(ObjectID{0});
  refreshSystemListsLocked();
  generator_ = [](uint64_t frame, uint32_t channel) {
    // A slow ramp per channel: every sample tells where it came from.
    return static_cast<float>(static_cast<double>(frame % 1000) / 1000.0) + 0.001f * static_cast<float>(channel);
  };
}

SimAudioHal::~SimAudioHal() {
  stopIOThread();
}

void SimAudioHal::refreshSystemListsLocked() {
  std::vector<ObjectID> devices, processes;
  for (const auto& [id, o] : objects_) {
    if (o.kind == Kind::device || o.kind == Kind::aggregate) devices.push_back(id);
    if (o.kind == Kind::process) processes.push_back(id);
  }
  auto& sys = objects_[kSystemObject];
  sys.props[global(selector::kDevices)] = bytesOfIDs(devices);
  sys.props[global(selector::kProcessObjectList)] = bytesOfIDs(processes);
}

ObjectID SimAudioHal::addDevice(const Device& d) {
  std::lock_guard lock(mu_);
  const ObjectID id = nextObject_++;
  Object o;
  o.kind = Kind::device;
  if (d.uid) o.strings[global(selector::kDeviceUID)] = *d.uid;
  if (d.name) o.strings[global(selector::kName)] = *d.name;
  o.props[global(selector::kTransportType)] = bytesOf(d.transport);
  o.props[global(selector::kNominalSampleRate)] = bytesOf(d.nominalRate);
  o.props[global(selector::kIsRunningSomewhere)] = bytesOf(uint32_t{d.runningSomewhere});
  o.scriptedRunning = d.runningSomewhere;
  o.props[global(selector::kIsAlive)] = bytesOf(uint32_t{1});
  o.ioInputChannels = d.inputChannels;
  o.ioOutputChannels = d.outputChannels;
  for (const auto& [sc, channels, source] : {std::tuple{scope::kInput, d.inputChannels, d.inputDataSource},
                                             std::tuple{scope::kOutput, d.outputChannels, d.outputDataSource}}) {
    std::vector<uint32_t> config;
    std::vector<ObjectID> streams;
    if (channels > 0) {
      config.push_back(channels);
      const ObjectID stream = nextObject_++;
      Object s;
      s.kind = Kind::stream;
      s.props[global(selector::kVirtualFormat)] = bytesOf(StreamDescription::float32(d.nominalRate, channels));
      objects_[stream] = std::move(s);
      streams.push_back(stream);
      o.streams.push_back(stream);
    }
    o.props[{selector::kStreamConfiguration, sc, 0}] = encodeStreamConfiguration(config);
    o.props[{selector::kStreams, sc, 0}] = bytesOfIDs(streams);
    if (source) o.props[{selector::kDataSource, sc, 0}] = bytesOf(*source);
  }
  objects_[id] = std::move(o);
  refreshSystemListsLocked();
  notifyLocked(kSystemObject, global(selector::kDevices));
  return id;
}

void SimAudioHal::removeDevice(ObjectID device) {
  std::lock_guard lock(mu_);
  const auto it = objects_.find(device);
  if (it == objects_.end() || it->second.kind != Kind::device) return;
  it->second.props[global(selector::kIsAlive)] = bytesOf(uint32_t{0});
  notifyLocked(device, global(selector::kIsAlive));
  for (const ObjectID s : it->second.streams) objects_.erase(s);
  objects_.erase(it);
  for (const uint32_t sel : {selector::kDefaultInputDevice, selector::kDefaultOutputDevice}) {
    auto& bytes = objects_[kSystemObject].props[global(sel)];
    ObjectID current = 0;
    std::memcpy(&current, bytes.data(), sizeof current);
    if (current == device) {
      bytes = bytesOf(ObjectID{0});
      notifyLocked(kSystemObject, global(sel));
    }
  }
  refreshSystemListsLocked();
  notifyLocked(kSystemObject, global(selector::kDevices));
}

ObjectID SimAudioHal::addProcess(const Process& p) {
  std::lock_guard lock(mu_);
  const ObjectID id = nextObject_++;
  Object o;
  o.kind = Kind::process;
  o.props[global(selector::kProcessPID)] = bytesOf(p.pid);
  o.props[global(selector::kProcessIsRunningInput)] = bytesOf(uint32_t{p.runningInput});
  o.props[global(selector::kProcessIsRunningOutput)] = bytesOf(uint32_t{p.runningOutput});
  o.props[{selector::kProcessDevices, scope::kInput, 0}] = bytesOfIDs(p.inputDevices);
  o.strings[global(selector::kProcessBundleID)] = p.bundleID;
  objects_[id] = std::move(o);
  refreshSystemListsLocked();
  notifyLocked(kSystemObject, global(selector::kProcessObjectList));
  return id;
}

void SimAudioHal::removeProcess(ObjectID process) {
  std::lock_guard lock(mu_);
  const auto it = objects_.find(process);
  if (it == objects_.end() || it->second.kind != Kind::process) return;
  objects_.erase(it);
  refreshSystemListsLocked();
  notifyLocked(kSystemObject, global(selector::kProcessObjectList));
}

void SimAudioHal::setProcessRunning(ObjectID process, bool input, bool output) {
  std::lock_guard lock(mu_);
  const auto it = objects_.find(process);
  if (it == objects_.end()) return;
  it->second.props[global(selector::kProcessIsRunningInput)] = bytesOf(uint32_t{input});
  it->second.props[global(selector::kProcessIsRunningOutput)] = bytesOf(uint32_t{output});
  notifyLocked(process, global(selector::kProcessIsRunningInput));
  notifyLocked(process, global(selector::kProcessIsRunningOutput));
}

void SimAudioHal::setDefaultDevice(uint32_t deviceScope, ObjectID device) {
  std::lock_guard lock(mu_);
  const uint32_t sel = deviceScope == scope::kInput ? selector::kDefaultInputDevice : selector::kDefaultOutputDevice;
  objects_[kSystemObject].props[global(sel)] = bytesOf(device);
  notifyLocked(kSystemObject, global(sel));
}

void SimAudioHal::setNominalRate(ObjectID device, double rate) {
  std::lock_guard lock(mu_);
  const auto it = objects_.find(device);
  if (it == objects_.end()) return;
  it->second.props[global(selector::kNominalSampleRate)] = bytesOf(rate);
  notifyLocked(device, global(selector::kNominalSampleRate));
}

void SimAudioHal::setRunningSomewhere(ObjectID device, bool running) {
  std::lock_guard lock(mu_);
  const auto it = objects_.find(device);
  if (it == objects_.end()) return;
  it->second.scriptedRunning = running;
  updateRunningLocked(device);
}

void SimAudioHal::updateRunningLocked(ObjectID device) {
  const auto it = objects_.find(device);
  if (it == objects_.end()) return;
  const bool procRunning =
      std::any_of(procs_.begin(), procs_.end(), [&](const auto& p) { return p.second.device == device && p.second.running; });
  const auto value = bytesOf(uint32_t{it->second.scriptedRunning || procRunning});
  auto& stored = it->second.props[global(selector::kIsRunningSomewhere)];
  if (stored == value) return;
  stored = value;
  notifyLocked(device, global(selector::kIsRunningSomewhere));
}

void SimAudioHal::setProperty(ObjectID object, const PropertyAddress& address, std::vector<std::byte> bytes) {
  std::lock_guard lock(mu_);
  objects_[object].props[address] = std::move(bytes);
  notifyLocked(object, address);
}

void SimAudioHal::setStringProperty(ObjectID object, const PropertyAddress& address, std::optional<std::string> value) {
  std::lock_guard lock(mu_);
  objects_[object].strings[address] = std::move(value);
  notifyLocked(object, address);
}

void SimAudioHal::removeProperty(ObjectID object, const PropertyAddress& address) {
  std::lock_guard lock(mu_);
  const auto it = objects_.find(object);
  if (it == objects_.end()) return;
  it->second.props.erase(address);
  it->second.strings.erase(address);
}

void SimAudioHal::notify(ObjectID object, const PropertyAddress& address) {
  std::lock_guard lock(mu_);
  notifyLocked(object, address);
}

void SimAudioHal::notifyLocked(ObjectID object, const PropertyAddress& address) {
  for (const auto& [id, l] : listeners_) {
    if (l.object != object || l.address != address) continue;
    l.queue->async([block = l.block, address] { (*block)(std::span<const PropertyAddress>(&address, 1)); });
  }
}

void SimAudioHal::setTapFormat(std::optional<StreamDescription> format) {
  std::lock_guard lock(mu_);
  tapFormat_ = format;
}

void SimAudioHal::scriptStatus(Call call, OSStatus status, std::optional<uint32_t> sel, int times) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < times; ++i) scriptedStatuses_[call].push_back({sel, status});
}

size_t SimAudioHal::callCount(Call call) const {
  std::lock_guard lock(mu_);
  const auto it = calls_.find(call);
  return it == calls_.end() ? 0 : it->second;
}

std::optional<OSStatus> SimAudioHal::scripted(Call call, std::optional<uint32_t> sel) {
  ++calls_[call];
  auto& queue = scriptedStatuses_[call];
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (!it->selector || it->selector == sel) {
      const OSStatus s = it->status;
      queue.erase(it);
      return s;
    }
  }
  return std::nullopt;
}

SimAudioHal::LiveCounts SimAudioHal::liveCounts() const {
  std::lock_guard lock(mu_);
  LiveCounts c;
  for (const auto& [id, o] : objects_) {
    c.taps += o.kind == Kind::tap;
    c.aggregates += o.kind == Kind::aggregate;
  }
  c.ioProcs = procs_.size();
  for (const auto& [id, p] : procs_) c.runningIOProcs += p.running;
  c.listeners = listeners_.size();
  return c;
}

std::optional<TapDescription> SimAudioHal::tapDescription(ObjectID tap) const {
  std::lock_guard lock(mu_);
  const auto it = objects_.find(tap);
  return it == objects_.end() ? std::nullopt : it->second.tap;
}

std::optional<AggregateDescription> SimAudioHal::aggregateDescription(ObjectID device) const {
  std::lock_guard lock(mu_);
  const auto it = objects_.find(device);
  return it == objects_.end() ? std::nullopt : it->second.aggregate;
}

std::vector<ObjectID> SimAudioHal::aggregates() const {
  std::lock_guard lock(mu_);
  std::vector<ObjectID> out;
  for (const auto& [id, o] : objects_) {
    if (o.kind == Kind::aggregate) out.push_back(id);
  }
  return out;
}

const std::vector<std::byte>* SimAudioHal::findLocked(ObjectID object, const PropertyAddress& address,
                                                      std::span<const std::byte> qualifier,
                                                      std::vector<std::byte>& scratch) const {
  const auto it = objects_.find(object);
  if (it == objects_.end()) return nullptr;
  if (object == kSystemObject && address.selector == selector::kTranslatePIDToProcessObject) {
    if (qualifier.size() != sizeof(int32_t)) return nullptr;
    int32_t pid = 0;
    std::memcpy(&pid, qualifier.data(), sizeof pid);
    ObjectID found = kUnknownObject;
    for (const auto& [id, o] : objects_) {
      if (o.kind != Kind::process) continue;
      int32_t p = 0;
      std::memcpy(&p, o.props.at(global(selector::kProcessPID)).data(), sizeof p);
      if (p == pid) found = id;
    }
    scratch = bytesOf(found);
    return &scratch;
  }
  const auto prop = it->second.props.find(address);
  return prop == it->second.props.end() ? nullptr : &prop->second;
}

OSStatus SimAudioHal::getPropertyDataSize(ObjectID object, const PropertyAddress& address,
                                          std::span<const std::byte> qualifier, uint32_t& outSize) {
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::getPropertyDataSize, address.selector)) return *s;
  if (!objects_.contains(object)) return status::kBadObject;
  std::vector<std::byte> scratch;
  const auto* bytes = findLocked(object, address, qualifier, scratch);
  if (bytes == nullptr) return status::kUnknownProperty;
  outSize = static_cast<uint32_t>(bytes->size());
  return status::kNoError;
}

OSStatus SimAudioHal::getPropertyData(ObjectID object, const PropertyAddress& address,
                                      std::span<const std::byte> qualifier, uint32_t& ioSize, void* outData) {
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::getPropertyData, address.selector)) return *s;
  if (!objects_.contains(object)) return status::kBadObject;
  std::vector<std::byte> scratch;
  const auto* bytes = findLocked(object, address, qualifier, scratch);
  if (bytes == nullptr) return status::kUnknownProperty;
  // Lists may be read in part; a fixed-size value needs room for all of it.
  const bool isList = address.selector == selector::kDevices || address.selector == selector::kProcessObjectList ||
                      address.selector == selector::kStreams || address.selector == selector::kProcessDevices;
  if (ioSize < bytes->size() && !isList) return status::kBadPropertySize;
  const size_t n = std::min<size_t>(ioSize, bytes->size());
  if (n > 0) std::memcpy(outData, bytes->data(), n);
  ioSize = static_cast<uint32_t>(n);
  return status::kNoError;
}

OSStatus SimAudioHal::getPropertyString(ObjectID object, const PropertyAddress& address,
                                        std::optional<std::string>& out) {
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::getPropertyString, address.selector)) return *s;
  const auto it = objects_.find(object);
  if (it == objects_.end()) return status::kBadObject;
  const auto prop = it->second.strings.find(address);
  if (prop == it->second.strings.end()) return status::kUnknownProperty;
  out = prop->second;
  return status::kNoError;
}

OSStatus SimAudioHal::setPropertyData(ObjectID object, const PropertyAddress& address, uint32_t size,
                                      const void* data) {
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::setPropertyData, address.selector)) return *s;
  const auto it = objects_.find(object);
  if (it == objects_.end()) return status::kBadObject;
  const auto prop = it->second.props.find(address);
  if (prop == it->second.props.end()) return status::kUnknownProperty;
  if (size != prop->second.size() || data == nullptr) return status::kBadPropertySize;
  std::memcpy(prop->second.data(), data, size);
  notifyLocked(object, address);
  return status::kNoError;
}

bool SimAudioHal::hasProperty(ObjectID object, const PropertyAddress& address) {
  std::lock_guard lock(mu_);
  if (scripted(Call::hasProperty, address.selector)) return false;
  const auto it = objects_.find(object);
  if (it == objects_.end()) return false;
  if (object == kSystemObject && address.selector == selector::kTranslatePIDToProcessObject) return true;
  return it->second.props.contains(address) || it->second.strings.contains(address);
}

OSStatus SimAudioHal::isPropertySettable(ObjectID object, const PropertyAddress& address, bool& outSettable) {
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::isPropertySettable, address.selector)) return *s;
  const auto it = objects_.find(object);
  if (it == objects_.end()) return status::kBadObject;
  if (!it->second.props.contains(address) && !it->second.strings.contains(address)) return status::kUnknownProperty;
  outSettable = !it->second.unsettable.contains(address);
  return status::kNoError;
}

void SimAudioHal::setSettable(ObjectID object, const PropertyAddress& address, bool settable) {
  std::lock_guard lock(mu_);
  const auto it = objects_.find(object);
  if (it == objects_.end()) return;
  if (settable) {
    it->second.unsettable.erase(address);
  } else {
    it->second.unsettable.insert(address);
  }
}

std::optional<std::vector<std::byte>> SimAudioHal::property(ObjectID object, const PropertyAddress& address) const {
  std::lock_guard lock(mu_);
  const auto it = objects_.find(object);
  if (it == objects_.end()) return std::nullopt;
  const auto prop = it->second.props.find(address);
  if (prop == it->second.props.end()) return std::nullopt;
  return prop->second;
}

OSStatus SimAudioHal::addPropertyListener(ObjectID object, const PropertyAddress& address,
                                          tal::base::SerialQueue& queue, ListenerBlock block, ListenerID& outID) {
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::addPropertyListener, address.selector)) return *s;
  if (!objects_.contains(object)) return status::kBadObject;
  if (!block) return status::kParameter;
  const ListenerID id = nextListener_++;
  listeners_[id] = {object, address, &queue, std::make_shared<ListenerBlock>(std::move(block))};
  outID = id;
  return status::kNoError;
}

OSStatus SimAudioHal::removePropertyListener(ObjectID object, const PropertyAddress& address, ListenerID id) {
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::removePropertyListener, address.selector)) return *s;
  const auto it = listeners_.find(id);
  if (it == listeners_.end() || it->second.object != object || it->second.address != address) {
    return status::kIllegalOperation;
  }
  listeners_.erase(it);
  return status::kNoError;
}

OSStatus SimAudioHal::createProcessTap(const TapDescription& description, ObjectID& outTap) {
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::createProcessTap)) return *s;
  for (const ObjectID p : description.processes) {
    const auto it = objects_.find(p);
    if (it == objects_.end() || it->second.kind != Kind::process) return status::kBadObject;
  }
  const ObjectID id = nextObject_++;
  Object o;
  o.kind = Kind::tap;
  const uint32_t channels = description.mixdown == TapDescription::Mixdown::mono ? 1 : 2;
  o.props[global(selector::kTapFormat)] = bytesOf(tapFormat_.value_or(StreamDescription::float32(48000, channels)));
  o.strings[global(selector::kTapUID)] = description.uuid;
  o.tap = description;
  objects_[id] = std::move(o);
  outTap = id;
  return status::kNoError;
}

OSStatus SimAudioHal::destroyProcessTap(ObjectID tap) {
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::destroyProcessTap)) return *s;
  const auto it = objects_.find(tap);
  if (it == objects_.end() || it->second.kind != Kind::tap) return status::kBadObject;
  objects_.erase(it);
  return status::kNoError;
}

OSStatus SimAudioHal::createAggregateDevice(const AggregateDescription& d, ObjectID& outDevice) {
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::createAggregateDevice)) return *s;
  auto findByString = [&](uint32_t sel, const std::string& value) -> const Object* {
    for (const auto& [id, o] : objects_) {
      const auto it = o.strings.find(global(sel));
      if (it != o.strings.end() && it->second == value) return &o;
    }
    return nullptr;
  };
  if (d.uid.empty() || findByString(selector::kDeviceUID, d.uid) != nullptr) return status::kParameter;
  const Object* master = findByString(selector::kDeviceUID, d.master);
  if (master == nullptr) return status::kBadDevice;
  uint32_t inputChannels = 0;
  for (const auto& uid : d.subdevices) {
    const Object* sub = findByString(selector::kDeviceUID, uid);
    if (sub == nullptr) return status::kBadDevice;
    inputChannels += sub->ioInputChannels;
  }
  for (const auto& t : d.taps) {
    const Object* tap = findByString(selector::kTapUID, t.uid);
    if (tap == nullptr || tap->kind != Kind::tap) return status::kBadDevice;
    StreamDescription f;
    std::memcpy(&f, tap->props.at(global(selector::kTapFormat)).data(), sizeof f);
    inputChannels += f.channelsPerFrame;
  }
  const ObjectID id = nextObject_++;
  Object o;
  o.kind = Kind::aggregate;
  o.strings[global(selector::kDeviceUID)] = d.uid;
  o.strings[global(selector::kName)] = d.name;
  o.props[global(selector::kTransportType)] = bytesOf(transport::kAggregate);
  o.props[global(selector::kNominalSampleRate)] = master->props.at(global(selector::kNominalSampleRate));
  o.props[global(selector::kIsRunningSomewhere)] = bytesOf(uint32_t{0});
  o.props[global(selector::kIsAlive)] = bytesOf(uint32_t{1});
  o.ioInputChannels = inputChannels;
  o.ioOutputChannels = master->ioOutputChannels;
  const uint32_t in[] = {inputChannels};
  const uint32_t out[] = {o.ioOutputChannels};
  o.props[{selector::kStreamConfiguration, scope::kInput, 0}] =
      encodeStreamConfiguration(std::span(in, inputChannels > 0 ? 1 : 0));
  o.props[{selector::kStreamConfiguration, scope::kOutput, 0}] =
      encodeStreamConfiguration(std::span(out, o.ioOutputChannels > 0 ? 1 : 0));
  o.aggregate = d;
  objects_[id] = std::move(o);
  refreshSystemListsLocked();
  notifyLocked(kSystemObject, global(selector::kDevices));
  outDevice = id;
  return status::kNoError;
}

OSStatus SimAudioHal::destroyAggregateDevice(ObjectID device) {
  std::lock_guard io(ioMu_);
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::destroyAggregateDevice)) return *s;
  const auto it = objects_.find(device);
  if (it == objects_.end() || it->second.kind != Kind::aggregate) return status::kBadDevice;
  // The device's procedures go with it.
  std::erase_if(procs_, [&](const auto& entry) { return entry.second.device == device; });
  objects_.erase(it);
  lastOutput_.erase(device);
  refreshSystemListsLocked();
  notifyLocked(kSystemObject, global(selector::kDevices));
  return status::kNoError;
}

OSStatus SimAudioHal::createIOProcID(ObjectID device, IOBlock block, IOProcID& outID) {
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::createIOProcID)) return *s;
  const auto it = objects_.find(device);
  if (it == objects_.end() || (it->second.kind != Kind::device && it->second.kind != Kind::aggregate)) {
    return status::kBadDevice;
  }
  if (!block) return status::kParameter;
  const IOProcID id = nextProc_++;
  procs_[id] = {device, std::make_shared<IOBlock>(std::move(block)), false};
  outID = id;
  return status::kNoError;
}

OSStatus SimAudioHal::destroyIOProcID(ObjectID device, IOProcID id) {
  std::lock_guard io(ioMu_);
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::destroyIOProcID)) return *s;
  const auto it = procs_.find(id);
  if (it == procs_.end() || it->second.device != device) return status::kBadObject;
  procs_.erase(it);
  updateRunningLocked(device);
  return status::kNoError;
}

OSStatus SimAudioHal::deviceStart(ObjectID device, IOProcID id) {
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::deviceStart)) return *s;
  const auto it = procs_.find(id);
  if (it == procs_.end() || it->second.device != device) return status::kBadObject;
  it->second.running = true;
  updateRunningLocked(device);
  return status::kNoError;
}

OSStatus SimAudioHal::deviceStop(ObjectID device, IOProcID id) {
  std::lock_guard io(ioMu_);
  std::lock_guard lock(mu_);
  if (auto s = scripted(Call::deviceStop)) return *s;
  const auto it = procs_.find(id);
  if (it == procs_.end() || it->second.device != device) return status::kBadObject;
  it->second.running = false;
  updateRunningLocked(device);
  return status::kNoError;
}

void SimAudioHal::setInputGenerator(InputGenerator generator) {
  std::lock_guard lock(mu_);
  generator_ = std::move(generator);
}

bool SimAudioHal::nonInterleavedLocked(const Object& device, uint32_t deviceScope) const {
  const auto list = device.props.find({selector::kStreams, deviceScope, 0});
  if (list == device.props.end() || list->second.size() < sizeof(ObjectID)) return false;
  ObjectID stream = 0;
  std::memcpy(&stream, list->second.data(), sizeof stream);
  const auto s = objects_.find(stream);
  if (s == objects_.end()) return false;
  const auto fmt = s->second.props.find(global(selector::kVirtualFormat));
  if (fmt == s->second.props.end() || fmt->second.size() < sizeof(StreamDescription)) return false;
  StreamDescription d;
  std::memcpy(&d, fmt->second.data(), sizeof d);
  return (d.formatFlags & kFormatFlagIsNonInterleaved) != 0;
}

size_t SimAudioHal::runIOCycle(ObjectID device, uint32_t frames) {
  std::lock_guard io(ioMu_);
  std::vector<std::shared_ptr<IOBlock>> blocks;
  uint32_t inCh = 0, outCh = 0;
  bool inSplit = false, outSplit = false;
  double rate = 48000;
  uint64_t first = 0;
  InputGenerator generator;
  {
    std::lock_guard lock(mu_);
    const auto it = objects_.find(device);
    if (it == objects_.end()) return 0;
    for (const auto& [id, p] : procs_) {
      if (p.device == device && p.running) blocks.push_back(p.block);
    }
    if (blocks.empty()) return 0;
    inCh = it->second.ioInputChannels;
    outCh = it->second.ioOutputChannels;
    inSplit = nonInterleavedLocked(it->second, scope::kInput);
    outSplit = nonInterleavedLocked(it->second, scope::kOutput);
    std::memcpy(&rate, it->second.props.at(global(selector::kNominalSampleRate)).data(), sizeof rate);
    first = it->second.framesRendered;
    it->second.framesRendered += frames;
    generator = generator_;
  }
  std::vector<float> input(size_t{frames} * inCh);
  for (uint32_t f = 0; f < frames; ++f) {
    for (uint32_t c = 0; c < inCh; ++c) input[size_t{f} * inCh + c] = generator(first + f, c);
  }
  std::vector<float> output(size_t{frames} * outCh, 0.0f);
  AudioTimeStamp inputTime;
  inputTime.sampleTime = static_cast<double>(first);
  inputTime.hostTime = kFirstHostTime + static_cast<uint64_t>(static_cast<double>(first) * 1e9 / rate);
  const AudioTimeStamp now = inputTime;
  // A non-interleaved stream comes as one buffer per channel, each holding that channel alone.
  std::vector<float> inPlanes, outPlanes;
  std::vector<AudioBuffer> ins, outs;
  if (inSplit) {
    inPlanes.resize(input.size());
    for (uint32_t c = 0; c < inCh; ++c) {
      for (uint32_t f = 0; f < frames; ++f) inPlanes[size_t{c} * frames + f] = input[size_t{f} * inCh + c];
      ins.push_back({1, frames * 4, inPlanes.data() + size_t{c} * frames});
    }
  } else if (inCh > 0) {
    ins.push_back({inCh, static_cast<uint32_t>(input.size() * sizeof(float)), input.data()});
  }
  if (outSplit) {
    outPlanes.resize(output.size(), 0.0f);
    for (uint32_t c = 0; c < outCh; ++c) outs.push_back({1, frames * 4, outPlanes.data() + size_t{c} * frames});
  } else if (outCh > 0) {
    outs.push_back({outCh, static_cast<uint32_t>(output.size() * sizeof(float)), output.data()});
  }
  for (const auto& block : blocks) (*block)(now, ins, inputTime, outs, inputTime);
  // lastOutput stays interleaved whatever the stream's layout.
  if (outSplit) {
    for (uint32_t c = 0; c < outCh; ++c) {
      for (uint32_t f = 0; f < frames; ++f) output[size_t{f} * outCh + c] = outPlanes[size_t{c} * frames + f];
    }
  }
  std::lock_guard lock(mu_);
  lastOutput_[device] = std::move(output);
  return blocks.size();
}

std::vector<float> SimAudioHal::lastOutput(ObjectID device) const {
  std::lock_guard lock(mu_);
  const auto it = lastOutput_.find(device);
  return it == lastOutput_.end() ? std::vector<float>{} : it->second;
}

void SimAudioHal::startIOThread(uint32_t framesPerCycle, int64_t periodNanos) {
  stopIOThread();
  {
    std::lock_guard lock(threadMu_);
    threadStop_ = false;
  }
  ioThread_ = std::thread([this, framesPerCycle, periodNanos] { ioThreadMain(framesPerCycle, periodNanos); });
}

void SimAudioHal::stopIOThread() {
  {
    std::lock_guard lock(threadMu_);
    threadStop_ = true;
  }
  threadCv_.notify_all();
  if (ioThread_.joinable()) ioThread_.join();
}

void SimAudioHal::ioThreadMain(uint32_t framesPerCycle, int64_t periodNanos) {
  std::unique_lock lock(threadMu_);
  while (!threadCv_.wait_for(lock, std::chrono::nanoseconds(periodNanos), [this] { return threadStop_; })) {
    lock.unlock();
    std::vector<ObjectID> devices;
    {
      std::lock_guard g(mu_);
      for (const auto& [id, p] : procs_) {
        if (p.running && std::find(devices.begin(), devices.end(), p.device) == devices.end()) {
          devices.push_back(p.device);
        }
      }
    }
    for (const ObjectID d : devices) runIOCycle(d, framesPerCycle);
    lock.lock();
  }
}

}  // namespace platform::audio
