#include "sidecar/app/sidecar_app.h"

#include <fmt/format.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "base/line_reader.h"
#include "sidecar/app/command_line.h"
#include "sidecar/core/window_locator.h"

namespace sidecar::app {

using core::SidecarEvent;
using State = core::AudioRecordingPermission::State;

SidecarApp::SidecarApp(bool conformance, std::optional<std::string> fixturePath, SidecarServices services)
    : queue_(std::make_unique<tal::base::ThreadQueue>(stateQueueLabel)),
      conformance_(conformance),
      fixturePath_(std::move(fixturePath)),
      services_(services),
      engine_(*services.hal, writer_, conformance, [this](std::string_view text) { log(text); }),
      tapHealthQueue_(std::make_unique<tal::base::ThreadQueue>(tapHealthQueueLabel)),
      workers_(std::make_unique<WorkerPool>("sidecar.worker", 2)) {
  if (conformance_) return;
  permission_ = std::make_unique<core::AudioRecordingPermission>(*services_.consent);
  responsible_ = std::make_unique<core::ResponsibleProcess>(*services_.processes, static_cast<int32_t>(::getpid()));
  identity_ = std::make_unique<core::AppIdentity>(*services_.processes, *services_.workspace, *services_.bundles);
  micMonitor_ = std::make_unique<core::MicActivityMonitor>(
      *services_.hal, *identity_, [this](const SidecarEvent& e) { writer_.writeEvent(e); },
      [this](std::string_view text) { log(text); });
}

void SidecarApp::run() {
  // A parent that went away shows up as a write error, which breaks the writer quietly.
  std::signal(SIGPIPE, SIG_IGN);
  // The shutdown waits on a thread of its own, leaving the watcher free to read a second signal.
  signals_.start([this](int sig) { std::thread([this, sig] { shutdown(fmt::format("signal {}", sig)); }).detach(); });

  std::string start = fmt::format("talvane-sidecar v{} pid={} mode={}", sidecarVersion, ::getpid(),
                                  conformance_ ? "conformance" : "live");
  if (fixturePath_) start += " fixture=" + *fixturePath_;
  log(start);

  queue_->sync([this] {
    std::lock_guard lock(timersMu_);
    heartbeatTimer_ =
        RepeatingTimer::start(*queue_, heartbeatIntervalNanos, heartbeatIntervalNanos, [this] { ping(); });
  });
  if (micMonitor_) micMonitor_->start();

  tal::base::LineReader reader(
      0, maxCommandLineBytes, [this](const tal::base::Line& line) { onInputLine(line.text, line.tooLong); },
      [this] { shutdown("stdin closed"); });
  reader.runHere();
  shutdown("stdin closed");
}

void SidecarApp::onInputLine(std::string_view text, bool tooLong) {
  if (!tooLong && text.ends_with('\r')) text.remove_suffix(1);
  const std::string_view line = trimCommandLine(text);
  if (line.empty()) return;
  std::function<void()> task;
  if (tooLong) {
    // Longer than any valid command: not read as JSON at all.
    task = [this, quoted = quoteLine(line)] { log("malformed command line ignored: " + quoted); };
  } else {
    task = [this, owned = std::string(line)] { handleCommandLocked(owned); };
  }
  if (tal::base::handOverWatchingInput(*queue_, std::move(task), 0, inputHangUpGraceNanos) ==
      tal::base::HandOver::inputClosed) {
    shutdown("stdin closed");
  }
}

void SidecarApp::handleCommandLocked(std::string_view line) {
  const auto command = parseCommandObject(line);
  if (!command) {
    log("malformed command line ignored: " + quoteLine(line));
    return;
  }
  const auto cmd = command->find("cmd");
  if (command->empty() || cmd == command->end() || !cmd->is_string()) {
    log("command missing \"cmd\" ignored: " + quoteLine(line));
    return;
  }
  const std::string& name = cmd->get_ref<const std::string&>();
  if (name == "start_tap") {
    startTap(*command);
  } else if (name == "stop_tap") {
    stopTap();
  } else if (name == "ping") {
    ping();
  } else if (name == "check_perms") {
    checkPerms(*command);
  } else if (name == "locate_window") {
    locateWindow(*command);
  } else if (name == "_inject") {
    inject(*command);
  } else if (name == "_inject_pcm") {
    injectPcm(*command);
  } else {
    log("unknown command ignored: " + name);
  }
}

void SidecarApp::startTap(const nlohmann::json& command) {
  if (engine_.isRunning()) {
    log("start_tap ignored: capture already running");
    return;
  }
  if (!conformance_) {
    const State state = permission_->preflight();
    if (state != State::granted) {
      writer_.writeEvent(SidecarEvent::PermLost{core::PermissionKind::systemAudio});
      log(
          fmt::format("system-audio TCC preflight={}; attempting tap anyway (grant may attach to the responsible "
                      "parent). Watch for the 10 s silence warning.",
                      core::text(state)));
    }
  }
  const std::vector<int32_t> pids = core::CaptureEngine::decodeExcludePids(command);
  if (const auto started = engine_.start(pids); !started) {
    log("start_tap failed: " + core::describe(started.error()));
    return;
  }
  if (const auto aggregate = engine_.aggregateDeviceID(); aggregate && micMonitor_) micMonitor_->exclude(*aggregate);
  const std::string suffix = pids.empty() ? "" : fmt::format(", excluding {} additional pid(s)", pids.size());
  if (conformance_) {
    log("capture started (conformance: synthetic 440 Hz sine, fixed clock" + suffix + ")");
  } else {
    log(fmt::format("capture started (process tap \u2192 {} Hz s16le mono{})", core::PCM_SAMPLE_RATE, suffix));
  }
  startTapHealthLocked(pids);
}

void SidecarApp::stopTap() {
  if (!engine_.isRunning()) {
    log("stop_tap ignored: capture not running");
    return;
  }
  stopTapHealthLocked();
  engine_.stop();
  log("capture stopped");
}

void SidecarApp::ping() {
  const uint64_t dropped = engine_.takeDroppedOutputSamples();
  writer_.writeEvent(SidecarEvent::Heartbeat{heartbeatSeq_, dropped});
  ++heartbeatSeq_;
}

void SidecarApp::checkPerms(const nlohmann::json& command) {
  using core::PermissionKind;
  if (conformance_) {
    writer_.writeEvent(SidecarEvent::PermStatus{PermissionKind::systemAudio, State::granted, std::nullopt});
    return;
  }
  const State state = permission_->preflight();
  const auto prompt = command.find("prompt");
  const bool wantsPrompt = prompt != command.end() && prompt->is_boolean() && prompt->get<bool>();
  if (wantsPrompt && (state == State::undetermined || state == State::denied)) {
    workers_->async([this] {
      const auto answer = permission_->request(promptTimeoutSeconds);
      const State now = !answer ? permission_->preflight() : *answer ? State::granted : State::denied;
      writer_.writeEvent(SidecarEvent::PermStatus{PermissionKind::systemAudio, now, responsible_->executablePath()});
    });
    return;
  }
  writer_.writeEvent(SidecarEvent::PermStatus{PermissionKind::systemAudio, state, responsible_->executablePath()});
}

void SidecarApp::locateWindow(const nlohmann::json& command) {
  const auto request = decodeLocateRequest(command);
  if (!request) {
    log("locate_window ignored: needs a non-negative req_id and a positive pid");
    return;
  }
  if (conformance_ || !services_.windows) {
    writer_.writeEvent(SidecarEvent::WindowBounds{request->reqID, std::nullopt});
    return;
  }
  workers_->async([this, request = *request] {
    std::optional<core::Rect> rect;
    {
      std::lock_guard lock(locateMu_);
      if (const auto b = core::WindowLocator::locate(*services_.windows, *services_.processes, *services_.workspace,
                                                     request.pid, request.bundleID)) {
        rect = core::Rect{b->x, b->y, b->width, b->height};
      }
    }
    writer_.writeEvent(SidecarEvent::WindowBounds{request.reqID, rect});
  });
}

void SidecarApp::inject(const nlohmann::json& command) {
  if (!conformance_) {
    log("_inject ignored: only available in --conformance mode");
    return;
  }
  const auto event = command.find("event");
  if (event == command.end() || !event->is_object() || !event->contains("type") || !(*event)["type"].is_string()) {
    log("_inject ignored: \"event\" must be an object with a \"type\"");
    return;
  }
  const std::string json = core::encodeDeterministicJSON(*event);
  if (json.size() > core::maxFramePayloadBytes) {
    log(fmt::format("_inject ignored: event larger than {} bytes", core::maxFramePayloadBytes));
    return;
  }
  writer_.writeEventJSON(json);
}

void SidecarApp::injectPcm(const nlohmann::json& command) {
  if (!conformance_) {
    log("_inject_pcm ignored: only available in --conformance mode");
    return;
  }
  const auto ts = command.find("timestamp_ns");
  const auto samples = command.find("samples");
  const auto timestamp = ts != command.end() ? parseTimestampNs(*ts) : std::nullopt;
  if (!timestamp || samples == command.end() || !samples->is_array()) {
    log("_inject_pcm ignored: needs {\"timestamp_ns\":\"<u64 string>\",\"samples\":[s16...]}");
    return;
  }
  if (samples->size() > maxInjectedSamples) {
    log(fmt::format("_inject_pcm ignored: more than {} samples", maxInjectedSamples));
    return;
  }
  std::vector<int16_t> pcm;
  pcm.reserve(samples->size());
  for (const auto& s : *samples) {
    const auto v = sampleValue(s);
    if (!v) {
      log("_inject_pcm ignored: samples must be s16 integers");
      return;
    }
    pcm.push_back(*v);
  }
  writer_.writePCM(*timestamp, pcm);
}

void SidecarApp::startTapHealthLocked(const std::vector<int32_t>& pids) {
  stopTapHealthLocked();
  tapHealthSampler_ = core::TapHealthSampler{};
  const uint64_t generation = tapHealthGeneration_;
  constexpr int64_t interval = core::TapHealthSampler::reportIntervalNanos;
  std::shared_ptr<RepeatingTimer> timer;
  if (conformance_) {
    writer_.writeEvent(tapHealthSampler_.nextConformance());
    timer = RepeatingTimer::start(*tapHealthQueue_, interval, interval, [this, generation] {
      queue_->async([this, generation] {
        if (generation == tapHealthGeneration_ && engine_.isRunning()) {
          writer_.writeEvent(tapHealthSampler_.nextConformance());
        }
      });
    });
  } else {
    const std::set<int32_t> excluded = core::tapHealthExcludedPids(pids);
    timer = RepeatingTimer::start(*tapHealthQueue_, 0, interval,
                                  [this, generation, excluded] { tapHealthProbe(generation, excluded); });
  }
  std::lock_guard lock(timersMu_);
  tapHealthTimer_ = std::move(timer);
}

void SidecarApp::tapHealthProbe(uint64_t generation, const std::set<int32_t>& excluded) {
  const auto result = core::anyOtherProcessOutputRunning(*services_.hal, excluded);
  bool outputRunning = false;
  if (!result) {
    if (!tapHealthReadFailing_) {
      tapHealthReadFailing_ = true;
      log("tap_health: " + core::describe(result.error()) + "; reporting output_running=false until it reads");
    }
  } else {
    outputRunning = *result;
    if (tapHealthReadFailing_) {
      tapHealthReadFailing_ = false;
      log("tap_health: process list readable again");
    }
  }
  queue_->async([this, generation, outputRunning] {
    if (generation != tapHealthGeneration_ || !engine_.isRunning()) return;
    writer_.writeEvent(tapHealthSampler_.next(engine_.ioCallbackCount(), outputRunning));
  });
}

void SidecarApp::stopTapHealthLocked() {
  {
    std::lock_guard lock(timersMu_);
    if (tapHealthTimer_) tapHealthTimer_->cancel();
    tapHealthTimer_.reset();
  }
  ++tapHealthGeneration_;
}

void SidecarApp::shutdown(const std::string& reason) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(shutdownBoundNanos);
  std::chrono::steady_clock::time_point first{};
  if (!shuttingDown_.compare_exchange_strong(first, deadline)) {
    // A second cause often follows the first at once (a parent that dies closes our input and its
    // supervisor signals the group): it lets that shutdown finish, and ends the process only when
    // that one's bound is spent (and its last word said).
    std::this_thread::sleep_until(first + std::chrono::nanoseconds(shutdownLastWordNanos));
    ::_exit(0);
  }
  // After whatever the queue is doing; should that be a frame write to a parent that stopped reading
  // (or a wait on a sound server that stopped answering), the exit does not wait for it beyond the
  // bound, and says why unless the output itself is stuck.
  if (queue_->isCurrent()) shutdownSteps(reason);
  queue_->async([this, reason] { shutdownSteps(reason); });
  std::this_thread::sleep_until(deadline);
  if (!saidShuttingDown_.exchange(true)) writer_.writeLogIfFree("shutting down: " + reason);
  ::_exit(0);
}

void SidecarApp::shutdownSteps(const std::string& reason) {
  {
    std::lock_guard lock(timersMu_);
    if (heartbeatTimer_) heartbeatTimer_->cancel();
    if (tapHealthTimer_) tapHealthTimer_->cancel();
  }
  // The capture's last samples go out before the line; what the capture holds on the sound server
  // is let go after it, as a server that stopped answering may hold that up to the exit's bound.
  engine_.stop([&] {
    if (micMonitor_) micMonitor_->stop();
    if (!saidShuttingDown_.exchange(true)) log("shutting down: " + reason);
  });
  // Frames are written straight to the descriptor: nothing is left buffered. The other threads are
  // ended by the exit rather than torn down under them.
  ::_exit(0);
}

}  // namespace sidecar::app
