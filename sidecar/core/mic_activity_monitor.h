#pragma once
// Tells the parent when an application starts or stops using a microphone, which application it is
// (and whether it is the sidecar's own host), when the microphone changes hands, and when the
// default input or output device or the output's route changes. Everything runs on the monitor's
// serial queue; listener blocks hold the monitor weakly.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/executor.h"
#include "platform/audio/audio_hal.h"
#include "sidecar/core/app_identity.h"
#include "sidecar/core/output_route_watcher.h"
#include "sidecar/core/pcm_writer_loop.h"
#include "sidecar/core/sidecar_event.h"

namespace sidecar::core {

class MicActivityMonitor {
 public:
  static constexpr const char* queueLabel = "com.talvane.sidecar.micmon";
  static constexpr int hostDescendantDepth = 16;

  struct Options {
    int32_t ownPID;
    // The parent, when it is 2 or more: a sidecar started by the system launcher has no host.
    std::optional<int32_t> hostPID;
    // By default the hardware's own, delivered on the monitor's queue.
    std::optional<OutputRouteCoreAudio> outputRouteCoreAudio;
    static Options defaults();
  };

  struct AttributedProcess {
    int32_t pid = 0;
    std::string app;
    std::optional<std::string> bundleID;
    bool isSelf = false;
  };

  MicActivityMonitor(platform::audio::AudioHal& hal, AppIdentity& identity,
                     std::function<void(const SidecarEvent&)> onEvent, LogFn log);
  MicActivityMonitor(platform::audio::AudioHal& hal, AppIdentity& identity,
                     std::function<void(const SidecarEvent&)> onEvent, LogFn log, Options options);
  ~MicActivityMonitor();
  MicActivityMonitor(const MicActivityMonitor&) = delete;
  MicActivityMonitor& operator=(const MicActivityMonitor&) = delete;

  // Synchronous on the queue; each does nothing when already in that state.
  void start();
  void stop();
  // Asynchronous: never watch this device (the sidecar's own aggregate devices).
  void exclude(uint32_t deviceID);

  tal::base::SerialQueue& queue() { return *queue_; }

 private:
  using ObjectID = platform::audio::ObjectID;
  using ListenerID = platform::audio::ListenerID;

  void startOnQueue();
  void stopOnQueue();
  bool skipped(ObjectID device);
  void watchDevice(ObjectID device, bool announce);
  void unwatchDevice(ObjectID device);
  void runningChanged(ObjectID device);
  void activity(ObjectID device);
  AttributedProcess attributeInputProcess(ObjectID device);
  std::string appName(int32_t pid, ObjectID process);
  std::optional<std::string> bundleIdentifier(int32_t pid, ObjectID process);
  void refreshProcessListeners();
  void ownershipRule();
  void deviceListRule();
  void defaultChangeRule(DeviceKind kind);
  SidecarEvent describe(DeviceKind kind, std::optional<ObjectID> device);
  void routeChanged(ObjectID device);
  OutputRouteWatcher& routeWatcher();
  // A listener on the queue that runs `rule` while the monitor exists.
  std::optional<ListenerID> listen(ObjectID object, const platform::audio::PropertyAddress& address,
                                   std::function<void(MicActivityMonitor&)> rule);
  void emit(const SidecarEvent& event) { onEvent_(event); }

  // First, so that it ends last: every listener is gone before it.
  std::unique_ptr<tal::base::ThreadQueue> queue_;
  platform::audio::AudioHal& hal_;
  AppIdentity& identity_;
  std::function<void(const SidecarEvent&)> onEvent_;
  LogFn log_;
  Options options_;

  std::map<ObjectID, bool> inputRunning_;
  std::map<ObjectID, ListenerID> deviceListenerBlocks_;
  std::vector<std::pair<platform::audio::PropertyAddress, ListenerID>> systemListenerBlocks_;
  std::set<ObjectID> excludedDeviceIDs_;
  std::map<ObjectID, int32_t> lastAttributedPID_;
  std::map<ObjectID, ListenerID> processListenerBlocks_;
  std::optional<ObjectID> lastDefaultInput_;
  std::optional<ObjectID> lastDefaultOutput_;
  bool started_ = false;
  std::unique_ptr<OutputRouteWatcher> outputRouteWatcher_;
  std::shared_ptr<MicActivityMonitor*> self_;
};

}  // namespace sidecar::core
