#include "lumetra/capture_command.h"

#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/executor.h"
#include "base/signals.h"
#include "base/unicode.h"
#include "lumetra/app_host.h"
#include "lumetra/arguments.h"
#include "lumetra/capture_report.h"
#include "lumetra/stdin_controls.h"
#include "screen/capture/area_geometry.h"
#include "screen/capture/file_error.h"
#include "screen/capture/screen_events.h"
#include "screen/capture/screen_source.h"
#include "screen/capture/take_manifest.h"
#include "screen/layers/layer_file.h"
#include "screen/pointer/pointer_ax_sampler.h"

namespace tal::lumetra {

namespace {

namespace fs = std::filesystem;
using screen::CaptureReport;
using screen::ScreenSource;
using screen::StopReason;

// A value that arrives on another thread, waited for once.
template <class T>
class Pending {
 public:
  std::function<void(T)> setter() {
    return [s = state_](T value) {
      std::lock_guard lock(s->mu);
      if (!s->value) s->value.emplace(std::move(value));
      s->cv.notify_all();
    };
  }
  T wait() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->value.has_value(); });
    return std::move(*state_->value);
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// SIGINT, SIGTERM and SIGHUP (a closed terminal), read on a thread of their own. Until the take can
// be stopped, and again after the run's clean-up, a signal ends the process as its default action
// would; in between it asks the screen source to stop (a second one is absorbed: the source keeps
// its first reason), and output no one reads any more no longer holds the stop up. A window server
// that does not answer would hold the stop up for ever: it is given up, and the take stops as one
// whose server went.
class SignalRoute {
 public:
  SignalRoute(Io& io, const platform::display::DisplayServer& displays)
      : io_(io), displays_(displays), watcher_({SIGINT, SIGTERM, SIGHUP}) {
    if (!watcher_.valid()) return;
    watcher_.start([this](int signal) { deliver(signal); });
  }
  ~SignalRoute() { watcher_.stop(); }

  void stopTake(std::shared_ptr<ScreenSource> source) {
    std::lock_guard lock(mu_);
    source_ = std::move(source);
  }
  void defaultAction() {
    std::lock_guard lock(mu_);
    source_.reset();
  }

 private:
  void deliver(int signal) {
    std::shared_ptr<ScreenSource> source;
    {
      std::lock_guard lock(mu_);
      source = source_;
    }
    if (source) {
      io_.stopWaitingForReaders();
      if (displays_.unresponsive(kServerAnswerMillis)) {
        // Asked first, so that it comes before what the connections' end makes the stream report.
        source->displayNotResponding();
        displays_.abandon();
      } else {
        source->requestStop(StopReason{StopReason::Interrupt{}});
      }
      return;
    }
    base::endBySignal(signal);
  }

  Io& io_;
  const platform::display::DisplayServer& displays_;
  base::SignalWatcher watcher_;
  std::mutex mu_;
  std::shared_ptr<ScreenSource> source_;
};

// Whether a listable directory holds a name that does not begin with ".".
bool holdsVisibleNames(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const auto& entry : it) {
    if (!entry.path().filename().string().starts_with(".")) return true;
  }
  return false;
}

std::string sideChannelsLine(const CaptureOptions& o, const screen::SideChannelList& requested) {
  if (o.noPointer) return "side channels: off (--no-pointer)";
  if (requested.empty()) return "side channels: none registered (makeDefaultSideChannels() returned [])";
  std::string names;
  for (const auto& c : requested) names += (names.empty() ? "" : ", ") + std::string(c->name());
  return "side channels: " + names;
}

std::string subjectLine(const CaptureOptions& o) {
  std::string line = "subject " + CaptureCommand::describe(*o.subject) + ", " + std::to_string(o.config.fps) +
                     " fps, pixel format " + std::string(screen::rawValue(o.config.pixelFormat));
  if (o.config.allowFormatFallback) line += " (bgra fallback allowed)";
  line += ", quality " + CaptureCommand::shortDecimal(o.config.quality) + ", ";
  line += o.seconds ? CaptureCommand::shortDecimal(*o.seconds) + " s" : std::string("until Ctrl-C");
  return line;
}

// Halves away from zero.
int64_t roundedDb(double db) {
  return static_cast<int64_t>(std::llround(db));
}

class Run {
 public:
  Run(CaptureOptions options, Services& services, CaptureKit& kit)
      : o_(std::move(options)), io_(services.io), kit_(kit) {}
  ~Run() { cleanUp(); }

  Outcome execute();

 private:
  void event(const screen::ScreenEvents::Event& e) {
    if (const auto line = screen::ScreenEvents::line(e)) io_.out(*line + "\n");
  }
  // A line for a person: the names, titles, paths and errors it quotes show their controls escaped.
  void print(const std::string& line) { io_.out(base::printable(line) + "\n"); }
  // A SCREEN_EVENT line, JSON already.
  void printEvent(const std::string& line) { io_.out(line + "\n"); }
  // Signals back to their default effect, standard input no longer read.
  void cleanUp() {
    if (signals_) signals_->defaultAction();
    if (timer_) timer_->cancel();
    stdin_.reset();
  }
  Outcome startFailureEnding();
  Outcome normalEnding(const StopReason& reason);
  CaptureReport stopSource();

  CaptureOptions o_;
  Io& io_;
  CaptureKit& kit_;

  std::string dir_;
  std::string takeID_;
  screen::ClockAnchor provisional_;
  screen::SideChannelList requested_;
  // The source's queues outlive it: it is declared after them.
  std::unique_ptr<base::ThreadQueue> captureQueue_;
  std::unique_ptr<base::ThreadQueue> taskQueue_;
  std::unique_ptr<base::ThreadQueue> timerQueue_;
  std::shared_ptr<ScreenSource> source_;
  std::shared_ptr<MarkTarget> marks_ = std::make_shared<MarkTarget>();
  std::shared_ptr<CameraLayoutTarget> cameraLayout_ = std::make_shared<CameraLayoutTarget>();
  std::unique_ptr<StdinHandler> stdin_;
  std::unique_ptr<SignalRoute> signals_;
  std::unique_ptr<screen::NarrationRecorder> narration_;
  std::optional<ScreenSource::Started> started_;
  screen::SideChannelList startedChannels_;
  std::shared_ptr<screen::CameraRecorder> camera_;
  std::shared_ptr<screen::ShortcutRecorder> shortcuts_;
  std::shared_ptr<AppHost> host_;
  std::optional<base::TaskHandle> timer_;
};

Outcome Run::execute() {
  // Held back since the program began; until the take can be stopped, a signal still ends the
  // process as it would have.
  if (kit_.ownsSignals) signals_ = std::make_unique<SignalRoute>(io_, kit_.displays);

  // Checking: nothing is recorded yet.
  if (!o_.subject) {
    return usageError("capture needs --window, --area, --display or --synthetic\n\n" + std::string(kCaptureUsage));
  }
  if (!o_.out) return usageError("capture needs --out <dir>\n\n" + std::string(kCaptureUsage));
  dir_ = takeDirectory(*o_.out);
  if (holdsVisibleNames(dir_)) {
    return usageError("--out " + dir_ + " is not empty; a take directory holds exactly one take");
  }
  {
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (!ec && !fs::is_directory(dir_, ec)) ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return commandError(screen::FileError{"create", dir_, ec.value()}.description());
  }
  if (const auto* area = std::get_if<screen::CaptureSubject::Area>(&o_.subject->value)) {
    const auto resolved =
        screen::AreaGeometry::resolve(area->request, screen::WindowServer::onlineDisplays(kit_.displays));
    if (!resolved) {
      if (o_.stopOnStdinClose) {
        event({{"event", "failed"},
               {"reason", "area"},
               {"code", std::string(resolved.error().code())},
               {"detail", resolved.error().description()}});
      }
      return commandError("area: " + resolved.error().description());
    }
  }

  // Preparing: the take id, the opening lines, the screen source (not started), the controls.
  if (!o_.noPointer && kit_.sideChannels) requested_ = kit_.sideChannels();
  provisional_.t0HostNs = static_cast<uint64_t>(kit_.clock.monotonicNanos());
  provisional_.t0UTC = screen::UtcTime{static_cast<double>(kit_.clock.wallNanos()) / 1e9};
  takeID_ = screen::TakeID::make(provisional_.t0UTC);
  print("take " + takeID_ + " \u2192 " + dir_);
  print(subjectLine(o_));
  print(sideChannelsLine(o_, requested_));

  captureQueue_ = std::make_unique<base::ThreadQueue>(screen::kCaptureQueueLabel);
  taskQueue_ = std::make_unique<base::ThreadQueue>("lab.talvane.lumetra.capture.task");
  timerQueue_ = std::make_unique<base::ThreadQueue>("lab.talvane.lumetra.capture.timer");
  source_ = ScreenSource::make(
      *o_.subject, dir_, o_.config, [this](const std::string& text) { print(text); },
      ScreenSource::Platform{kit_.permission, kit_.content, kit_.capture, kit_.writers, kit_.displays, kit_.windows,
                             kit_.clock, *captureQueue_, *taskQueue_, kit_.ownPid});

  if (o_.stopOnStdinClose) {
    // Its end stops the take even while the thread that reads it waits to write a line.
    io_.stopWaitingAtHangUp(kit_.stdinFd);
    stdin_ = StdinHandler::install(
        kit_.stdinFd,
        StdinControlTargets{[source = source_](StopReason r) { source->requestStop(std::move(r)); }, marks_,
                            cameraLayout_, io_},
        [&clock = kit_.clock] { return static_cast<uint64_t>(clock.monotonicNanos()); });
  }
  if (signals_) signals_->stopTake(source_);

  // Narration first; a take with narration does not start without it.
  if (o_.narration) {
    std::function<void(double)> onLevel = [](double) {};
    if (o_.stopOnStdinClose) {
      onLevel = [this](double db) { event({{"event", "level"}, {"db", roundedDb(db)}}); };
    }
    narration_ = kit_.makeNarration ? kit_.makeNarration(dir_, o_, onLevel) : nullptr;
    if (!narration_) return commandError("narration did not start: no microphone");
    if (auto s = narration_->start(); !s) {
      if (o_.stopOnStdinClose)
        event({{"event", "failed"}, {"reason", "microphone"}, {"detail", s.error().description()}});
      narration_.reset();
      cleanUp();
      return commandError("narration did not start: " + s.error().description());
    }
    if (o_.stopOnStdinClose) {
      if (const auto choice = narration_->choice()) event(screen::ScreenEvents::microphone(*choice));
    }
    std::string line = "narration: " + std::string(screen::NarrationRecorder::kFileName);
    if (o_.micUID) {
      line += " asking for " + *o_.micUID;
    } else if (o_.micName) {
      line += " asking for " + *o_.micName;
    } else {
      line += " from the default microphone";
    }
    print(line);
  }

  // The screen source, up to its first complete frame.
  Pending<ScreenSource::StartResult> startResult;
  source_->start(provisional_, startResult.setter());
  auto started = startResult.wait();
  if (!started) return startFailureEnding();
  started_ = *started;

  // The side channels, on the take's clock: the requested ones, the camera, the shortcuts.
  for (const auto& channel : requested_) {
    if (auto* sampler = dynamic_cast<screen::PointerAXSampler*>(channel.get())) {
      sampler->setTakeID(takeID_);
      sampler->setExcludedBundleIDs(o_.config.excludeBundleIDs);
    }
    if (auto s = channel->start(started_->target, dir_, started_->anchor); !s) {
      print("side channel " + std::string(channel->name()) + ": FAILED to start (" + s.error().text +
            ") \u2014 video continues without it");
    } else {
      startedChannels_.push_back(channel);
      print("side channel " + std::string(channel->name()) + ": started");
    }
  }
  if (o_.camera && kit_.makeCamera) {
    screen::CameraRecorder::Request request{*o_.camera, o_.cameraRect, o_.cameraShape, o_.cameraMirrorPreview};
    auto onState = [this](const screen::CameraRecorderState& state) {
      if (o_.stopOnStdinClose) event(screen::ScreenEvents::camera(state));
      std::string line;
      if (const auto* lost = std::get_if<screen::CameraRecorderState::Lost>(&state.value)) {
        line = "camera: lost (" + lost->reason + ")";
      } else if (const auto* resumed = std::get_if<screen::CameraRecorderState::Resumed>(&state.value)) {
        line = "camera: resumed (" + (resumed->device ? resumed->device->kind : std::string("?")) + ")";
      } else {
        const auto& recording = std::get<screen::CameraRecorderState::Recording>(state.value);
        line = "camera: recording (" + (recording.device ? recording.device->kind : std::string("?")) + ")";
      }
      io_.err(base::printable(line) + "\n");
    };
    auto camera = kit_.makeCamera(std::move(request), takeID_, onState);
    if (auto s = camera->start(started_->target, dir_, started_->anchor); !s) {
      print("side channel camera: FAILED to start (" + s.error().text + ") \u2014 the take continues without it");
    } else {
      startedChannels_.push_back(camera);
      camera_ = camera;
      print("side channel camera: started (" + *o_.camera + ")");
    }
  }
  if (o_.shortcuts && kit_.makeShortcuts) {
    auto shortcuts = kit_.makeShortcuts(takeID_, o_.config.excludeBundleIDs);
    if (auto s = shortcuts->start(started_->target, dir_, started_->anchor); !s) {
      print("side channel shortcuts: FAILED to start (" + s.error().text + ") \u2014 the take continues without it");
    } else {
      startedChannels_.push_back(shortcuts);
      shortcuts_ = shortcuts;
      print(std::string("side channel shortcuts: ") +
            (shortcuts->isListening()
                 ? "listening"
                 : "not listening (no Input Monitoring grant, or no event tap) \u2014 layer records the gap"));
    }
  }

  // Recording, until a stop is asked for.
  if (camera_) cameraLayout_->setRecorder(camera_);
  {
    screen::GeometryWatch::OnGeometry onGeometry;
    screen::GeometryWatch::OnTargetLost onTargetLost;
    if (o_.stopOnStdinClose) {
      onGeometry = screen::ScreenEvents::geometryPrinter([this](const std::string& l) { printEvent(l); });
      onTargetLost = screen::ScreenEvents::targetLostPrinter([this](const std::string& l) { printEvent(l); });
    }
    source_->beginGeometryWatch(
        [channels = startedChannels_](const screen::CaptureTarget& target, uint64_t atHostNs) {
          for (const auto& c : channels) c->targetDidChange(target, atHostNs);
        },
        std::move(onGeometry), std::move(onTargetLost));
  }
  if (!startedChannels_.empty()) host_ = AppHost::start(kit_.main);
  std::shared_ptr<screen::PointerAXSampler> hints;
  for (const auto& c : startedChannels_) {
    if (!hints) hints = std::dynamic_pointer_cast<screen::PointerAXSampler>(c);
  }
  marks_->open(hints);
  if (o_.stopOnStdinClose) {
    event({{"event", "ready"},
           {"pointer", hints != nullptr},
           {"narration", narration_ != nullptr},
           {"kind", std::string(screen::rawValue(started_->target.kind))},
           {"camera", camera_ != nullptr},
           {"shortcuts", shortcuts_ != nullptr && shortcuts_->isListening()}});
  }
  if (o_.seconds && CaptureCommand::hasDeadline(*o_.seconds)) {
    const double seconds = *o_.seconds;
    timer_ = timerQueue_->asyncAfter(static_cast<int64_t>(seconds * 1e9), [source = source_, seconds] {
      source->requestStop(StopReason{StopReason::Duration{seconds}});
    });
  }
  Pending<StopReason> stopped;
  source_->waitForStop(stopped.setter());
  return normalEnding(stopped.wait());
}

CaptureReport Run::stopSource() {
  Pending<CaptureReport> report;
  source_->stop(report.setter());
  return report.wait();
}

Outcome Run::startFailureEnding() {
  if (narration_) (void)narration_->stop();
  const CaptureReport report = stopSource();
  CaptureCommand::printReport(report, std::nullopt, io_);
  cleanUp();
  const auto& failure = report.machine.failure();
  const std::string state = failure ? std::string(screen::StartStateMachine::rawValue(failure->state)) : "?";
  return commandError("capture did not start \u2014 stalled in `" + state + "` (report above)");
}

Outcome Run::normalEnding(const StopReason& reason) {
  marks_->close();
  cameraLayout_->clear();
  print("stopping: " + reason.description());
  if (host_) host_->stop();
  const CaptureReport report = stopSource();
  for (const auto& channel : startedChannels_) {
    if (auto s = channel->stop(); !s) {
      print("side channel " + std::string(channel->name()) + ": stop failed: " + s.error().text);
    }
  }
  std::optional<screen::NarrationSummary> narration;
  if (narration_) {
    narration = narration_->stop();
    std::string line =
        "narration: " + std::to_string(narration->samples) + " samples from " + narration->deviceName.value_or("?");
    if (narration->error) line += " \u2014 error: " + *narration->error;
    print(line);
  }

  const screen::ClockAnchor anchor = report.anchor.value_or(started_->anchor);
  screen::TakeManifest manifest;
  manifest.takeID = takeID_;
  manifest.t0UTC = screen::RFC3339::string(anchor.t0UTC);
  manifest.t0HostNs = anchor.t0HostNs;
  manifest.endedUTC = screen::RFC3339::string(
      screen::UtcTime{anchor.t0UTC.secondsSince1970 + static_cast<double>(anchor.deltaNs(report.stopHostNs)) / 1e9});
  if (!report.segments.empty()) {
    manifest.video = report.segments.front().path;
    manifest.videoWidth = report.segments.front().width;
    manifest.videoHeight = report.segments.front().height;
  }
  manifest.backingScale = started_->target.backingScale;
  manifest.target = screen::TakeManifest::TargetSummary::of(started_->target);
  manifest.layers = screen::TakeLayers::list(dir_);
  if (report.segments.size() >= 2) manifest.videoSegments = report.segments;
  if (narration) {
    if (narration->startHostNs) {
      manifest.narration = narration->path;
      manifest.narrationStartMs = static_cast<double>(anchor.deltaNs(*narration->startHostNs)) / 1e6;
    }
    manifest.narrationDevice = narration->deviceName;
  }
  if (camera_) {
    manifest.camera = camera_->summary();
    const auto counts = camera_->counts();
    std::string line = "camera: ";
    if (manifest.camera) {
      line += manifest.camera->file + " offset " + std::to_string(manifest.camera->offsetMs) + " ms, " +
              std::to_string(counts.frames) + " frames";
    } else {
      line += "no frames recorded";
    }
    if (counts.thinned >= 1) line += ", " + std::to_string(counts.thinned) + " thinned to 30 fps";
    if (counts.unwritten >= 1) line += ", " + std::to_string(counts.unwritten) + " not written";
    if (!counts.lost.empty()) {
      line += ", lost: ";
      for (size_t i = 0; i < counts.lost.size(); ++i) line += (i ? ", " : "") + counts.lost[i];
    }
    print(line);
  }
  if (auto written = manifest.write(dir_); !written) {
    cleanUp();
    return commandError(written.error().description());
  }
  CaptureCommand::printReport(report, dir_ + "/take.json", io_);
  cleanUp();
  if (report.counters.written == 0) return commandError("capture wrote no frames");
  return {};
}

}  // namespace

namespace CaptureCommand {

bool hasDeadline(double seconds) {
  // The timer counts signed 64-bit nanoseconds.
  constexpr double kLongest = static_cast<double>(std::numeric_limits<int64_t>::max() / 1'000'000'000);
  return std::isfinite(seconds) && seconds < kLongest;
}

Outcome run(Arguments args, Services& services, CaptureKit& kit) {
  auto parsed = CaptureOptions::parse(args);
  if (!parsed) {
    if (parsed.error().status == 0) {
      services.io.out(parsed.error().message + "\n");
      return {};
    }
    return usageError(parsed.error().message);
  }
  Run run(std::move(*parsed), services, kit);
  return run.execute();
}

}  // namespace CaptureCommand

}  // namespace tal::lumetra
