#pragma once
// The sidecar's controller: reads JSON commands from standard input, runs each on its serial state
// queue, and answers with frames on standard output; a heartbeat every 5 s, tap-health reports
// every 2 s while a capture runs, and an orderly shutdown at end of input or on SIGINT or SIGTERM.
// One per process, made by main and never released.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "base/signals.h"
#include "platform/audio/audio_hal.h"
#include "platform/bundle/bundle_reader.h"
#include "platform/privacy/consent_service.h"
#include "platform/process/process_info.h"
#include "platform/windows/window_list.h"
#include "platform/workspace/workspace.h"
#include "sidecar/app/timers.h"
#include "sidecar/core/app_identity.h"
#include "sidecar/core/audio_recording_permission.h"
#include "sidecar/core/capture_engine.h"
#include "sidecar/core/frame_writer.h"
#include "sidecar/core/mic_activity_monitor.h"
#include "sidecar/core/tap_health.h"

namespace sidecar::app {

// What live mode reads of the machine. Conformance mode reads only `hal`, which its engine holds
// but never asks.
struct SidecarServices {
  platform::audio::AudioHal* hal = nullptr;
  platform::privacy::ConsentService* consent = nullptr;
  platform::process::ProcessInfoSource* processes = nullptr;
  // Nothing: no window list can be read, and every window request is answered as not found.
  platform::windows::WindowList* windows = nullptr;
  platform::workspace::Workspace* workspace = nullptr;
  platform::bundle::BundleReader* bundles = nullptr;
};

class SidecarApp {
 public:
  static constexpr const char* stateQueueLabel = "com.talvane.sidecar.state";
  static constexpr const char* tapHealthQueueLabel = "com.talvane.sidecar.tap-health";
  static constexpr int64_t heartbeatIntervalNanos = 5'000'000'000;
  static constexpr double promptTimeoutSeconds = 60;
  // Output that nobody reads can hold a frame write, and whatever waits on it, for ever: the exit waits
  // for the shutdown's steps this long at most, and a command stuck when the input hangs up this long.
  static constexpr int64_t shutdownBoundNanos = 2'000'000'000;
  static constexpr int64_t inputHangUpGraceNanos = 2'000'000'000;
  // How long a second cause waits beyond the first one's bound, for that one's last word.
  static constexpr int64_t shutdownLastWordNanos = 500'000'000;

  // SIGINT and SIGTERM must be blocked in every thread before this is made (the signal watcher
  // reads them); nothing is started until run().
  SidecarApp(bool conformance, std::optional<std::string> fixturePath, SidecarServices services);
  SidecarApp(const SidecarApp&) = delete;
  SidecarApp& operator=(const SidecarApp&) = delete;

  // Reads commands from standard input until its end; never returns.
  [[noreturn]] void run();

 private:
  void log(std::string_view text) { writer_.writeLog(text); }
  void onInputLine(std::string_view text, bool tooLong);
  void handleCommandLocked(std::string_view line);
  void startTap(const nlohmann::json& command);
  void stopTap();
  void ping();
  void checkPerms(const nlohmann::json& command);
  void locateWindow(const nlohmann::json& command);
  void inject(const nlohmann::json& command);
  void injectPcm(const nlohmann::json& command);
  void startTapHealthLocked(const std::vector<int32_t>& pids);
  void stopTapHealthLocked();
  void tapHealthProbe(uint64_t generation, const std::set<int32_t>& excluded);
  // From any thread: the steps run on the state queue, within shutdownBoundNanos. A second cause
  // waits for the first one's steps, within the same bound.
  [[noreturn]] void shutdown(const std::string& reason);
  [[noreturn]] void shutdownSteps(const std::string& reason);

  core::FrameWriter writer_{1};
  std::unique_ptr<tal::base::ThreadQueue> queue_;
  bool conformance_;
  std::optional<std::string> fixturePath_;
  SidecarServices services_;
  core::CaptureEngine engine_;
  std::unique_ptr<core::AppIdentity> identity_;
  std::unique_ptr<core::MicActivityMonitor> micMonitor_;
  std::unique_ptr<core::AudioRecordingPermission> permission_;
  std::unique_ptr<core::ResponsibleProcess> responsible_;

  // The timers are made and replaced on the queue; shutdown cancels them from any thread.
  std::mutex timersMu_;
  std::shared_ptr<RepeatingTimer> heartbeatTimer_;
  std::shared_ptr<RepeatingTimer> tapHealthTimer_;

  uint64_t heartbeatSeq_ = 0;
  core::TapHealthSampler tapHealthSampler_;
  uint64_t tapHealthGeneration_ = 0;
  std::unique_ptr<tal::base::ThreadQueue> tapHealthQueue_;
  bool tapHealthReadFailing_ = false;  // on tapHealthQueue_ only

  // Prompts and window look-ups, which may take long, answer from here.
  std::unique_ptr<WorkerPool> workers_;
  std::mutex locateMu_;  // one window-list walk at a time

  tal::base::SignalWatcher signals_{SIGINT, SIGTERM};
  // The clock's origin until the first shutdown; then the time that one's bound is spent.
  std::atomic<std::chrono::steady_clock::time_point> shuttingDown_{};
  // Whether the "shutting down" line has been written (or is being written).
  std::atomic<bool> saidShuttingDown_{false};
};

}  // namespace sidecar::app
