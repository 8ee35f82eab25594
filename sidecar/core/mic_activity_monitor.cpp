#include "sidecar/core/mic_activity_monitor.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "sidecar/core/audio_access.h"

namespace sidecar::core {

namespace pa = platform::audio;

namespace {

constexpr std::string_view kOwnDevicePrefix = "com.talvane.desktop.sidecar";

std::optional<std::string> nonEmpty(std::optional<std::string> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

std::optional<int32_t> processPID(pa::AudioHal& hal, pa::ObjectID process) {
  const auto v = readU32(hal, process, pa::selector::kProcessPID);
  if (!v) return std::nullopt;
  return static_cast<int32_t>(*v);
}

std::vector<pa::ObjectID> processList(pa::AudioHal& hal) {
  return readObjectIDList(hal, systemObjectID, pa::selector::kProcessObjectList, pa::scope::kGlobal,
                          "process object list")
      .value_or(std::vector<pa::ObjectID>{});
}

}  // namespace

MicActivityMonitor::Options MicActivityMonitor::Options::defaults() {
  Options o{static_cast<int32_t>(getpid()), std::nullopt, std::nullopt};
  if (const pid_t parent = getppid(); parent >= 2) o.hostPID = static_cast<int32_t>(parent);
  return o;
}

MicActivityMonitor::MicActivityMonitor(pa::AudioHal& hal, AppIdentity& identity,
                                       std::function<void(const SidecarEvent&)> onEvent, LogFn log)
    : MicActivityMonitor(hal, identity, std::move(onEvent), std::move(log), Options::defaults()) {}

MicActivityMonitor::MicActivityMonitor(pa::AudioHal& hal, AppIdentity& identity,
                                       std::function<void(const SidecarEvent&)> onEvent, LogFn log, Options options)
    : queue_(std::make_unique<tal::base::ThreadQueue>(queueLabel)),
      hal_(hal),
      identity_(identity),
      onEvent_(std::move(onEvent)),
      log_(std::move(log)),
      options_(std::move(options)),
      self_(std::make_shared<MicActivityMonitor*>(this)) {}

MicActivityMonitor::~MicActivityMonitor() {
  queue_->sync([this] {
    stopOnQueue();
    outputRouteWatcher_.reset();
    self_.reset();  // blocks still queued find nothing
  });
}

void MicActivityMonitor::start() {
  queue_->sync([this] { startOnQueue(); });
}

void MicActivityMonitor::stop() {
  queue_->sync([this] { stopOnQueue(); });
}

void MicActivityMonitor::exclude(uint32_t deviceID) {
  std::weak_ptr<MicActivityMonitor*> weak = self_;
  queue_->async([weak, deviceID] {
    const auto self = weak.lock();
    if (!self) return;
    MicActivityMonitor& m = **self;
    m.excludedDeviceIDs_.insert(deviceID);
    if (m.inputRunning_.contains(deviceID)) m.unwatchDevice(deviceID);
  });
}

std::optional<pa::ListenerID> MicActivityMonitor::listen(ObjectID object, const pa::PropertyAddress& address,
                                                         std::function<void(MicActivityMonitor&)> rule) {
  std::weak_ptr<MicActivityMonitor*> weak = self_;
  ListenerID id = 0;
  const auto status = hal_.addPropertyListener(
      object, address, *queue_,
      [weak, rule = std::move(rule)](std::span<const pa::PropertyAddress>) {
        const auto self = weak.lock();
        if (self && (*self)->started_) rule(**self);
      },
      id);
  if (status != 0) return std::nullopt;
  return id;
}

OutputRouteWatcher& MicActivityMonitor::routeWatcher() {
  if (!outputRouteWatcher_) {
    auto ops = options_.outputRouteCoreAudio ? *options_.outputRouteCoreAudio : OutputRouteCoreAudio::live(hal_, *queue_);
    std::weak_ptr<MicActivityMonitor*> weak = self_;
    outputRouteWatcher_ = std::make_unique<OutputRouteWatcher>(std::move(ops), [weak](uint32_t device) {
      if (const auto self = weak.lock()) (*self)->routeChanged(device);
    });
  }
  return *outputRouteWatcher_;
}

void MicActivityMonitor::startOnQueue() {
  if (started_) return;
  started_ = true;
  lastDefaultInput_ = defaultDeviceID(hal_, pa::selector::kDefaultInputDevice);
  lastDefaultOutput_ = defaultDeviceID(hal_, pa::selector::kDefaultOutputDevice);
  routeWatcher().watch(lastDefaultOutput_);

  for (const ObjectID device : allDeviceIDs(hal_).value_or(std::vector<ObjectID>{})) {
    if (skipped(device)) continue;
    if (channelCount(hal_, device, pa::scope::kInput) > 0) watchDevice(device, false);
  }

  auto system = [this](uint32_t selector, std::function<void(MicActivityMonitor&)> rule) {
    const auto address = propertyAddress(selector);
    if (const auto id = listen(systemObjectID, address, std::move(rule))) systemListenerBlocks_.emplace_back(address, *id);
  };
  system(pa::selector::kDevices, [](MicActivityMonitor& m) { m.deviceListRule(); });
  system(pa::selector::kProcessObjectList, [](MicActivityMonitor& m) {
    m.refreshProcessListeners();
    m.ownershipRule();
  });
  refreshProcessListeners();
  system(pa::selector::kDefaultInputDevice, [](MicActivityMonitor& m) { m.defaultChangeRule(DeviceKind::input); });
  system(pa::selector::kDefaultOutputDevice, [](MicActivityMonitor& m) { m.defaultChangeRule(DeviceKind::output); });

  log_(fmt::format("mic monitor: watching {} input-capable device(s)", inputRunning_.size()));
  if (lastDefaultOutput_) emit(describe(DeviceKind::output, lastDefaultOutput_));
}

void MicActivityMonitor::stopOnQueue() {
  if (!started_) return;
  started_ = false;
  for (const auto& [device, id] : deviceListenerBlocks_) {
    hal_.removePropertyListener(device, propertyAddress(pa::selector::kIsRunningSomewhere), id);
  }
  deviceListenerBlocks_.clear();
  for (const auto& [address, id] : systemListenerBlocks_) hal_.removePropertyListener(systemObjectID, address, id);
  systemListenerBlocks_.clear();
  for (const auto& [process, id] : processListenerBlocks_) {
    hal_.removePropertyListener(process, propertyAddress(pa::selector::kProcessIsRunningInput), id);
  }
  processListenerBlocks_.clear();
  lastAttributedPID_.clear();
  if (outputRouteWatcher_) outputRouteWatcher_->stop();
  inputRunning_.clear();
}

bool MicActivityMonitor::skipped(ObjectID device) {
  if (excludedDeviceIDs_.contains(device)) return true;
  const auto uid = deviceUID(hal_, device);
  return uid && uid->starts_with(kOwnDevicePrefix);
}

void MicActivityMonitor::watchDevice(ObjectID device, bool announce) {
  const bool running = isRunningSomewhere(hal_, device);
  inputRunning_[device] = running;
  if (const auto id = listen(device, propertyAddress(pa::selector::kIsRunningSomewhere),
                             [device](MicActivityMonitor& m) { m.runningChanged(device); })) {
    deviceListenerBlocks_[device] = *id;
  }
  if (announce && running) activity(device);
}

void MicActivityMonitor::unwatchDevice(ObjectID device) {
  if (const auto it = deviceListenerBlocks_.find(device); it != deviceListenerBlocks_.end()) {
    hal_.removePropertyListener(device, propertyAddress(pa::selector::kIsRunningSomewhere), it->second);
    deviceListenerBlocks_.erase(it);
  }
  inputRunning_.erase(device);
  lastAttributedPID_.erase(device);
}

void MicActivityMonitor::runningChanged(ObjectID device) {
  const auto it = inputRunning_.find(device);
  if (it == inputRunning_.end()) return;  // no longer watched; a notice was still queued
  const bool running = isRunningSomewhere(hal_, device);
  if (running == it->second) return;  // repeated notices
  it->second = running;
  if (running) {
    activity(device);
  } else {
    lastAttributedPID_.erase(device);
    emit(SidecarEvent::MicIdle{deviceUID(hal_, device)});
  }
}

void MicActivityMonitor::activity(ObjectID device) {
  const AttributedProcess p = attributeInputProcess(device);
  lastAttributedPID_[device] = p.pid;
  emit(SidecarEvent::MicActive{p.pid, p.app, deviceUID(hal_, device).value_or(fmt::format("device-{}", device)),
                               deviceName(hal_, device).value_or("unknown"), p.bundleID, p.isSelf, false});
}

MicActivityMonitor::AttributedProcess MicActivityMonitor::attributeInputProcess(ObjectID device) {
  const auto list = readObjectIDList(hal_, systemObjectID, pa::selector::kProcessObjectList, pa::scope::kGlobal,
                                     "process object list");
  if (!list) return {0, "unknown", std::nullopt, false};
  std::optional<AttributedProcess> other, self;
  for (const ObjectID process : *list) {
    const auto pid = processPID(hal_, process);
    const auto input = readU32(hal_, process, pa::selector::kProcessIsRunningInput);
    if (!pid || !input || *input == 0) continue;
    const bool isSelf = *pid == options_.ownPID ||
                        (options_.hostPID && identity_.isDescendant(*pid, *options_.hostPID, hostDescendantDepth));
    if (!isSelf) {
      AttributedProcess candidate{*pid, appName(*pid, process), bundleIdentifier(*pid, process), false};
      const auto devices = readObjectIDList(hal_, process, pa::selector::kProcessDevices, pa::scope::kInput,
                                            "process devices")
                               .value_or(std::vector<ObjectID>{});
      if (std::find(devices.begin(), devices.end(), device) != devices.end()) return candidate;
      if (!other) other = std::move(candidate);
    } else if (!self) {
      self = AttributedProcess{*pid, appName(*pid, process), bundleIdentifier(*pid, process), true};
    }
  }
  if (other) return *other;
  if (self) return *self;
  return {0, "unknown", std::nullopt, false};
}

std::string MicActivityMonitor::appName(int32_t pid, ObjectID process) {
  if (const auto app = identity_.workspace().runningApplication(pid)) {
    if (auto name = nonEmpty(app->localizedName)) return *name;
  }
  const auto exe = identity_.executablePath(pid);
  if (exe) {
    if (const auto bundle = AppIdentity::outermostAppBundlePath(*exe)) {
      if (auto name = nonEmpty(identity_.appBundleName(*bundle))) return *name;
    }
  }
  const auto processBundleID = nonEmpty(readString(hal_, process, pa::selector::kProcessBundleID));
  if (processBundleID) {
    if (const auto owner = AppIdentity::ownerBundleID(*processBundleID)) {
      if (auto name = nonEmpty(identity_.runningAppName(*owner))) return *name;
    }
  }
  if (exe) {
    const size_t slash = exe->rfind('/');
    std::string last = slash == std::string::npos ? *exe : exe->substr(slash + 1);
    if (!last.empty()) return last;
  }
  if (auto name = identity_.shortName(pid)) return *name;
  return processBundleID.value_or("unknown");
}

std::optional<std::string> MicActivityMonitor::bundleIdentifier(int32_t pid, ObjectID process) {
  if (const auto app = identity_.workspace().runningApplication(pid)) {
    if (auto id = nonEmpty(app->bundleIdentifier)) return id;
  }
  if (const auto exe = identity_.executablePath(pid)) {
    if (const auto bundle = AppIdentity::outermostAppBundlePath(*exe)) {
      if (auto id = identity_.appBundleID(*bundle)) return id;
    }
  }
  if (const auto processBundleID = nonEmpty(readString(hal_, process, pa::selector::kProcessBundleID))) {
    if (auto owner = AppIdentity::ownerBundleID(*processBundleID)) return owner;
    return processBundleID;
  }
  return std::nullopt;
}

void MicActivityMonitor::refreshProcessListeners() {
  const auto current = processList(hal_);
  for (auto it = processListenerBlocks_.begin(); it != processListenerBlocks_.end();) {
    if (std::find(current.begin(), current.end(), it->first) == current.end()) {
      hal_.removePropertyListener(it->first, propertyAddress(pa::selector::kProcessIsRunningInput), it->second);
      it = processListenerBlocks_.erase(it);
    } else {
      ++it;
    }
  }
  for (const ObjectID process : current) {
    if (processListenerBlocks_.contains(process)) continue;
    if (const auto id = listen(process, propertyAddress(pa::selector::kProcessIsRunningInput),
                               [](MicActivityMonitor& m) { m.ownershipRule(); })) {
      processListenerBlocks_[process] = *id;
    }
  }
}

void MicActivityMonitor::ownershipRule() {
  std::set<int32_t> runningPids;
  for (const ObjectID process : processList(hal_)) {
    const auto input = readU32(hal_, process, pa::selector::kProcessIsRunningInput);
    if (!input || *input == 0) continue;
    if (const auto pid = processPID(hal_, process)) runningPids.insert(*pid);
  }
  for (const auto& [device, running] : inputRunning_) {
    if (!running) continue;
    const AttributedProcess p = attributeInputProcess(device);
    const auto previous = lastAttributedPID_.find(device);
    if (p.pid == 0 || (previous != lastAttributedPID_.end() && previous->second == p.pid)) continue;
    // A hand-over when the previous user stopped; a second application joining is not one.
    const bool replacesPrior = previous != lastAttributedPID_.end() && !runningPids.contains(previous->second);
    lastAttributedPID_[device] = p.pid;
    emit(SidecarEvent::MicActive{p.pid, p.app, deviceUID(hal_, device).value_or(fmt::format("device-{}", device)),
                                 deviceName(hal_, device).value_or("unknown"), p.bundleID, p.isSelf, replacesPrior});
  }
}

void MicActivityMonitor::deviceListRule() {
  const auto current = allDeviceIDs(hal_).value_or(std::vector<ObjectID>{});
  for (const ObjectID device : current) {
    if (inputRunning_.contains(device) || skipped(device)) continue;
    if (channelCount(hal_, device, pa::scope::kInput) > 0) watchDevice(device, true);
  }
  std::vector<ObjectID> vanished;
  for (const auto& [device, running] : inputRunning_) {
    if (std::find(current.begin(), current.end(), device) == current.end()) vanished.push_back(device);
  }
  for (const ObjectID device : vanished) {
    const bool wasRunning = inputRunning_[device];
    unwatchDevice(device);
    if (wasRunning) emit(SidecarEvent::MicIdle{std::nullopt});
  }
}

void MicActivityMonitor::defaultChangeRule(DeviceKind kind) {
  const auto now = defaultDeviceID(
      hal_, kind == DeviceKind::input ? pa::selector::kDefaultInputDevice : pa::selector::kDefaultOutputDevice);
  auto& stored = kind == DeviceKind::input ? lastDefaultInput_ : lastDefaultOutput_;
  if (now == stored) return;
  stored = now;
  if (kind == DeviceKind::output) routeWatcher().watch(now);
  emit(describe(kind, now));
}

SidecarEvent MicActivityMonitor::describe(DeviceKind kind, std::optional<ObjectID> device) {
  SidecarEvent::DeviceChanged e;
  e.kind = kind;
  if (!device) return e;
  e.deviceID = deviceUID(hal_, *device);
  e.deviceName = deviceName(hal_, *device);
  e.transport = deviceTransportFromCode(deviceTransportType(hal_, *device).value_or(0));
  if (kind == DeviceKind::output) {
    e.dataSource = outputRouteWatcher_ && outputRouteWatcher_->watchedDevice() == *device
                       ? outputRouteWatcher_->dataSource()
                       : deviceDataSource(hal_, *device, pa::scope::kOutput);
  } else {
    e.dataSource = deviceDataSource(hal_, *device, pa::scope::kInput);
  }
  return e;
}

void MicActivityMonitor::routeChanged(ObjectID device) {
  if (lastDefaultOutput_ && *lastDefaultOutput_ == device) emit(describe(DeviceKind::output, device));
}

}  // namespace sidecar::core
