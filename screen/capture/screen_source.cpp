#include "screen/capture/screen_source.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.h"
#include "screen/capture/target_enumerator.h"
#include "sidecar/core/host_clock.h"

namespace tal::screen {

using platform::capture::CaptureError;
using platform::capture::CaptureStream;
using platform::capture::ContentFilter;
using platform::capture::OutputType;
using platform::capture::StreamConfiguration;
using platform::capture::StreamSample;
using State = StartStateMachine::State;

namespace {

ErrorInfo info(const CaptureError& e) {
  return ErrorInfo{e.description, e.domain, e.code};
}

std::string errorText(const CaptureError& e) {
  return describe(info(e));
}

platform::video::PixelFormat videoFormat(CapturePixelFormat f) {
  switch (f) {
    case CapturePixelFormat::bgra8:
      return platform::video::PixelFormat::kBGRA;
    case CapturePixelFormat::rgbaHalf:
      return platform::video::PixelFormat::kRGhA;
    case CapturePixelFormat::ycbcr10:
      return platform::video::PixelFormat::kx420;
  }
  return platform::video::PixelFormat::kBGRA;
}

int64_t framesPerSecond(int64_t fps) {
  return std::max<int64_t>(fps, 1);
}

// The system's rectangle text: origin and size as two brace-enclosed pairs inside braces.
std::string rectText(const Rect& r) {
  return fmt::format("{{{{{}, {}}}, {{{}, {}}}}}", r.minX(), r.minY(), r.w(), r.h());
}

// A double in its shortest text that reads back, with one fractional digit kept on whole numbers.
std::string shortest(double v) {
  std::string s = fmt::format("{}", v);
  if (std::isfinite(v) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string subjectText(const CaptureSubject& s) {
  struct Visitor {
    std::string operator()(const CaptureSubject::Window& w) const { return fmt::format("window({})", w.windowID); }
    std::string operator()(const CaptureSubject::Display& d) const { return fmt::format("display({})", d.displayID); }
    std::string operator()(const CaptureSubject::Area& a) const {
      return fmt::format("area({}, {})", a.request.displayID, rectText(a.request.rect));
    }
    std::string operator()(const CaptureSubject::Synthetic& y) const {
      return fmt::format("synthetic({})", y.size.description());
    }
  };
  return std::visit(Visitor{}, s.value);
}

Rect rectOf(const platform::capture::Bounds& b) {
  return Rect{b.x, b.y, b.width, b.height};
}

}  // namespace

// ---- values ----

FrameInfo FrameInfo::of(const StreamSample& sample) {
  FrameInfo i;
  if (sample.status) i.status = static_cast<int64_t>(*sample.status);
  i.contentScale = sample.contentScale;
  i.scaleFactor = sample.scaleFactor;
  if (sample.contentRect) i.contentRect = rectOf(*sample.contentRect);
  i.displayTime = sample.displayTimeHostTicks;
  return i;
}

double CaptureReport::durationSeconds() const {
  if (!anchor) return 0;
  return static_cast<double>(static_cast<int64_t>(stopHostNs - anchor->t0HostNs)) / 1e9;
}

double CaptureReport::effectiveFps() const {
  const double d = durationSeconds();
  return d > 0 ? static_cast<double>(counters.written) / d : 0;
}

std::string ScreenSource::StartError::description() const {
  if (const auto* e = std::get_if<ScreenSourceError>(&value)) return e->description();
  return std::get<StartStateMachine::TransitionError>(value).description();
}

// ---- the stream's receiver ----

// Receives one stream's pictures and its stop report, and tells the source which stream spoke.
class ScreenSource::StreamDelegate final : public platform::capture::StreamOutput {
 public:
  explicit StreamDelegate(std::weak_ptr<ScreenSource> source) : source_(std::move(source)) {}
  void attach(const std::shared_ptr<CaptureStream>& stream) { stream_ = stream; }

  void streamDidOutput(const StreamSample& sample, OutputType type) override {
    if (const auto s = source_.lock()) s->output(sample, type);
  }
  void streamDidDropFrame(OutputType type, platform::capture::DropCause cause) override {
    if (const auto s = source_.lock()) s->outputDropped(type, cause);
  }
  void streamDidStop(const CaptureError& error) override {
    const auto s = source_.lock();
    if (!s) return;
    const bool displayLost =
        error.domain == platform::capture::kCaptureErrorDomain && error.code == platform::capture::kErrorNoDisplay;
    s->streamStopped(stream_.lock(), errorText(error), displayLost);
  }

 private:
  const std::weak_ptr<ScreenSource> source_;
  std::weak_ptr<CaptureStream> stream_;
};

// What one start carries from step to step.
struct ScreenSource::StartRun {
  std::function<void(StartResult)> done;
  bool synthetic = false;
  std::optional<ContentFilter> filter;
  CaptureTarget target;
  std::optional<ResolvedArea> area;
  PixelSize size;
  CapturePixelFormat format = CapturePixelFormat::bgra8;
  std::optional<std::string> fallback;
  bool retry = true;
  std::shared_ptr<SegmentedMovieWriter> writer;
  std::shared_ptr<CaptureStream> stream;
  std::shared_ptr<StreamDelegate> delegate;
};

// ---- the geometry watch's view of the source ----

// What the geometry watch reads and changes of the source; every call on the capture queue.
class ScreenSource::WatchHost final : public GeometryWatchHost {
 public:
  explicit WatchHost(ScreenSource& source) : s_(source) {}

  bool accepting() const override { return s_.accepting_; }
  std::optional<CaptureTarget> target() const override { return s_.target_; }
  void setTarget(const CaptureTarget& target) override { s_.target_ = target; }
  std::optional<ClockAnchor> anchor() const override { return s_.anchor_; }
  std::optional<ResolvedArea> area() const override { return s_.area_; }
  bool hasStreamConfiguration() const override { return s_.stream_ && s_.streamConfig_; }
  std::optional<PixelSize> configuredOutput() const override { return s_.configuredOutput_; }
  void updateStreamOutput(PixelSize size, std::function<void(std::optional<ErrorInfo>)> done) override {
    if (!s_.stream_ || !s_.streamConfig_) {
      done(ErrorInfo{"no stream to reconfigure", platform::capture::kCaptureErrorDomain,
                     platform::capture::kErrorBadConfiguration});
      return;
    }
    // The size is the one asked for from now on, whatever the stream answers: the report and the
    // next poll compare against it.
    s_.streamConfig_->width = size.width;
    s_.streamConfig_->height = size.height;
    s_.configuredOutput_ = size;
    s_.stream_->updateConfiguration(*s_.streamConfig_, [done = std::move(done)](std::optional<CaptureError> error) {
      done(error ? std::optional(info(*error)) : std::nullopt);
    });
  }
  void requestStopLocked(const StopReason& reason) override { s_.requestStopLocked(reason); }
  void log(const std::string& line) override { s_.emit(line); }

 private:
  ScreenSource& s_;
};

// ---- construction ----

std::shared_ptr<ScreenSource> ScreenSource::make(CaptureSubject subject, std::string outDir, ScreenSourceConfig config,
                                                 std::function<void(const std::string&)> log, Platform platform) {
  return std::make_shared<ScreenSource>(std::move(subject), std::move(outDir), std::move(config), std::move(log),
                                        platform);
}

ScreenSource::ScreenSource(CaptureSubject subject, std::string outDir, ScreenSourceConfig config,
                           std::function<void(const std::string&)> log, Platform platform)
    : subject_(std::move(subject)),
      outDir_(std::move(outDir)),
      config_(std::move(config)),
      log_(std::move(log)),
      p_(platform) {}

ScreenSource::~ScreenSource() {
  progressTimer_.cancel();
  syntheticTimer_.cancel();
}

void ScreenSource::emit(const std::string& line) const {
  // A line of the log can never be read as two, however a window or an error names itself.
  if (log_) log_(base::printable(line));
}

// ---- the state machine's steps ----

std::expected<void, ScreenSource::StartError> ScreenSource::advance(State state, std::optional<std::string> note) {
  std::expected<void, StartError> result;
  p_.queue.sync([&] { result = advanceLocked(state, std::move(note), std::nullopt); });
  return result;
}

std::expected<void, ScreenSource::StartError> ScreenSource::advanceLocked(State state, std::optional<std::string> note,
                                                                          std::optional<uint64_t> atNs) {
  // A start that failed already stays failed; its failure was logged when it happened.
  if (const auto& failure = machine_.failure()) {
    return std::unexpected(StartError{ScreenSourceError{ScreenSourceError::StartFailed{*failure}}});
  }
  if (stopReason_ && !machine_.isCapturing()) {
    const auto current = machine_.current();
    const std::string name = current ? std::string(StartStateMachine::rawValue(*current)) : std::string("?");
    return std::unexpected(failLocked("stop requested (" + stopReason_->description() + ") before `" + name +
                                      "` was reached"));
  }
  auto t = machine_.advance(state, atNs ? *atNs : now(), std::move(note));
  if (!t) return std::unexpected(StartError{t.error()});
  emit(machine_.logLine(*t));
  if (state == State::capturing) progressTimer_.cancel();
  return {};
}

ScreenSource::StartError ScreenSource::fail(const std::string& message) {
  std::optional<StartError> error;
  p_.queue.sync([&] { error = failLocked(message); });
  return *error;
}

ScreenSource::StartError ScreenSource::failLocked(const std::string& message) {
  const auto failure = machine_.fail(message, now());
  emit(failure.description());
  progressTimer_.cancel();
  const StartError error{ScreenSourceError{ScreenSourceError::StartFailed{failure}}};
  if (auto waiter = std::exchange(firstFrameWaiter_, nullptr)) waiter(std::unexpected(error));
  return error;
}

// ---- start ----

void ScreenSource::start(ClockAnchor provisional, std::function<void(StartResult)> done) {
  auto run = std::make_shared<StartRun>();
  run->done = std::move(done);
  run->synthetic = std::holds_alternative<CaptureSubject::Synthetic>(subject_.value);
  auto self = shared_from_this();
  p_.task.async([self, run, provisional] {
    self->p_.queue.sync([&] {
      self->provisional_ = provisional;
      if (self->machine_.begin(self->now(), run->synthetic ? std::optional<std::string>("synthetic: no TCC involved")
                                                           : std::nullopt)) {
        self->emit(self->machine_.logLine(self->machine_.transitions().front()));
      }
      self->startProgressTimerLocked();
    });
    self->startPermission(run);
  });
}

void ScreenSource::finishStart(const std::shared_ptr<StartRun>& run, StartResult result) {
  if (auto done = std::exchange(run->done, nullptr)) done(std::move(result));
}

void ScreenSource::startPermission(const std::shared_ptr<StartRun>& run) {
  std::string note = "synthetic: skipped";
  if (!run->synthetic) {
    // Nothing of the capture facility is touched before this check has passed: asking it without
    // the grant would prompt the user at a moment they did not choose.
    if (!p_.permission.preflight(platform::privacy::Permission::screenRecording)) {
      return finishStart(run, std::unexpected(fail(
                                  "Screen Recording is not-granted for the responsible process "
                                  "(CGPreflightScreenCaptureAccess() == false). Refusing to call ScreenCaptureKit, which "
                                  "would raise the TCC prompt outside the opt-in moment. Grant it, or run "
                                  "`lumetra permission --request` deliberately, then relaunch the host app.")));
    }
    note = "Screen Recording granted";
  }
  if (auto r = advance(State::shareableContent, note); !r) return finishStart(run, std::unexpected(r.error()));
  startResolve(run);
}

void ScreenSource::startResolve(const std::shared_ptr<StartRun>& run) {
  auto resolved = resolveTarget();
  if (!resolved) {
    if (const auto* e = std::get_if<StartError>(&resolved.error())) return finishStart(run, std::unexpected(*e));
    const auto& queryError = std::get<CaptureError>(resolved.error());
    return finishStart(run, std::unexpected(fail("SCShareableContent failed: " + errorText(queryError))));
  }
  run->filter = resolved->filter;
  run->target = resolved->target;
  run->area = resolved->area;
  p_.queue.sync([&] {
    target_ = run->target;
    area_ = run->area;
  });
  if (auto r = advance(State::streamConfigured, "target: " + describe(run->target)); !r) {
    return finishStart(run, std::unexpected(r.error()));
  }

  if (run->area) {
    run->size = run->area->output;
  } else if (run->filter) {
    const double scale = run->filter->pointPixelScale;
    if (std::fabs(scale - run->target.backingScale) > 0.001) {
      emit("note: SCK pointPixelScale " + shortest(static_cast<double>(static_cast<float>(scale))) +
           " \u2260 display backing scale " + shortest(run->target.backingScale) + "; the output follows SCK's");
    }
    run->size = PixelSize{NativeSize::evenCeil(run->filter->contentRect.width * scale),
                          NativeSize::evenCeil(run->filter->contentRect.height * scale)};
  } else if (const auto* s = std::get_if<CaptureSubject::Synthetic>(&subject_.value)) {
    run->size = s->size;
  } else {
    return finishStart(run, std::unexpected(fail("internal: no content filter for " + subjectText(subject_))));
  }
  startWriter(run);
}

void ScreenSource::startWriter(const std::shared_ptr<StartRun>& run) {
  const PixelSize size = run->size;
  const std::string sizeText = fmt::format("{}x{}", size.width, size.height);
  run->format = config_.pixelFormat;
  auto writer = std::make_shared<SegmentedMovieWriter>(p_.writers, outDir_, config_.encoding(run->format));
  if (auto prepared = writer->prepare(size); !prepared) {
    if (!config_.allowFormatFallback || run->format == CapturePixelFormat::bgra8) {
      return finishStart(run, std::unexpected(fail("video writer for " + sizeText + " px: " +
                                                   prepared.error().description())));
    }
    run->fallback = "HEVC writer refused " + std::string(rawValue(run->format)) + ": " + prepared.error().description();
    emit("note: " + *run->fallback + " \u2014 falling back to bgra");
    run->format = CapturePixelFormat::bgra8;
    writer = std::make_shared<SegmentedMovieWriter>(p_.writers, outDir_, config_.encoding(run->format));
    if (auto again = writer->prepare(size); !again) {
      return finishStart(run, std::unexpected(fail("video writer for " + sizeText + " px: " +
                                                   again.error().description())));
    }
  }

  auto frameLog = FrameLog::open(outDir_ + "/frames.jsonl");
  if (!frameLog) {
    // The writer is not stored yet, so the stop cannot discard its prepared movie: do it here.
    writer->discardPrepared();
    return finishStart(run, std::unexpected(fail("cannot create frames.jsonl: " + frameLog.error().description())));
  }
  run->writer = writer;
  p_.queue.sync([&] {
    writer_ = writer;
    frameLog_.emplace(std::move(*frameLog));
    configuredOutput_ = size;
  });
  if (run->filter) {
    startStream(run);
  } else {
    startSynthetic(run);
  }
}

void ScreenSource::startStream(const std::shared_ptr<StartRun>& run) {
  std::optional<Rect> sourceRect;
  if (run->area) sourceRect = run->area->sourceRect;
  const auto configuration = makeStreamConfiguration(run->size, run->format, sourceRect, config_);
  auto delegate = std::make_shared<StreamDelegate>(weak_from_this());
  auto stream = p_.capture.makeStream(*run->filter, configuration, delegate);
  delegate->attach(stream);
  p_.queue.sync([&] { delegates_.push_back(delegate); });
  if (auto added = stream->addOutput(delegate, OutputType::screen, p_.queue); !added) {
    return finishStart(run, std::unexpected(fail("SCStream.addStreamOutput failed: " + errorText(added.error()))));
  }
  run->stream = stream;
  run->delegate = delegate;
  p_.queue.sync([&] {
    stream_ = stream;
    streamConfig_ = configuration;
  });
  std::weak_ptr<ScreenSource> weak = weak_from_this();
  tal::base::SerialQueue& task = p_.task;
  stream->startCapture([weak, run, &task](std::optional<CaptureError> error) {
    task.async([weak, run, error] {
      if (const auto self = weak.lock()) self->startCaptureAnswered(run, error);
    });
  });
}

void ScreenSource::startCaptureAnswered(const std::shared_ptr<StartRun>& run, std::optional<CaptureError> error) {
  if (!error) {
    startWait(run);
    return;
  }
  if (run->retry && config_.allowFormatFallback && run->format != CapturePixelFormat::bgra8) {
    run->fallback = "SCStream refused " + std::string(rawValue(run->format)) + ": " + errorText(*error);
    emit("note: " + *run->fallback + " \u2014 retrying in bgra");
    (void)run->stream->removeOutput(run->delegate.get(), OutputType::screen);
    p_.queue.sync([&] { stream_.reset(); });
    run->stream.reset();
    run->format = CapturePixelFormat::bgra8;
    auto writer = std::make_shared<SegmentedMovieWriter>(p_.writers, outDir_, config_.encoding(run->format));
    // The old writer's prepared movie goes before the new one opens the same file.
    p_.queue.sync([&] {
      if (writer_) writer_->discardPrepared();
    });
    if (auto prepared = writer->prepare(run->size); !prepared) {
      return finishStart(run, std::unexpected(fail(fmt::format("video writer for {}x{} px: ", run->size.width,
                                                               run->size.height) +
                                                   prepared.error().description())));
    }
    run->writer = writer;
    p_.queue.sync([&] { writer_ = writer; });
    run->retry = false;
    startStream(run);
    return;
  }
  finishStart(run, std::unexpected(fail("SCStream.startCapture failed: " + errorText(*error))));
}

void ScreenSource::startSynthetic(const std::shared_ptr<StartRun>& run) {
  auto pattern = SyntheticPattern::make(run->size, run->format);
  if (!pattern) return finishStart(run, std::unexpected(fail("synthetic pattern: " + pattern.error().text())));
  p_.queue.sync([&] { synthetic_ = std::move(*pattern); });
  startWait(run);
}

void ScreenSource::startWait(const std::shared_ptr<StartRun>& run) {
  const std::string line = fmt::format("output {}x{} px, {} fps, {} \u2192 HEVC {}, queueDepth {}", run->size.width,
                                       run->size.height, config_.fps, rawValue(run->format),
                                       hevcProfileName(run->format), config_.queueDepth);
  std::optional<StartError> error;
  p_.queue.sync([&] {
    pixelFormat_ = run->format;
    pixelFormatFallback_ = run->fallback;
    if (machine_.failure()) return;  // the wait below reports it
    if (machine_.current() == State::streamConfigured) {
      if (auto r = advanceLocked(State::firstFrameArrived, line, now()); !r) {
        error = r.error();
        return;
      }
    }
    if (run->synthetic) startSyntheticTimerLocked();
  });
  if (error) return finishStart(run, std::unexpected(*error));

  std::weak_ptr<ScreenSource> weak = weak_from_this();
  tal::base::SerialQueue& task = p_.task;
  auto resume = [weak, run, &task](std::expected<ClockAnchor, StartError> answer) {
    task.async([weak, run, answer] {
      const auto self = weak.lock();
      if (!self) return;
      if (!answer) return self->finishStart(run, std::unexpected(answer.error()));
      std::optional<CaptureTarget> target;
      self->p_.queue.sync([&] { target = self->target_; });
      self->finishStart(run, Started{*answer, target ? *target : run->target});
    });
  };
  p_.queue.async([weak, resume] {
    const auto self = weak.lock();
    if (!self) return;
    if (self->anchor_ && self->machine_.isCapturing()) {
      resume(*self->anchor_);
    } else if (const auto& failure = self->machine_.failure()) {
      resume(std::unexpected(StartError{ScreenSourceError{ScreenSourceError::StartFailed{*failure}}}));
    } else {
      self->firstFrameWaiter_ = resume;
    }
  });
}

StreamConfiguration ScreenSource::makeStreamConfiguration(PixelSize size, CapturePixelFormat format,
                                                          std::optional<Rect> sourceRect,
                                                          const ScreenSourceConfig& config) {
  StreamConfiguration c;
  c.width = static_cast<int>(size.width);
  c.height = static_cast<int>(size.height);
  if (sourceRect) c.sourceRect = platform::capture::Bounds{sourceRect->minX(), sourceRect->minY(), sourceRect->w(),
                                                           sourceRect->h()};
  c.scalesToFit = false;
  c.captureResolution = platform::capture::CaptureResolution::best;
  const int64_t fps = framesPerSecond(config.fps);
  // A rate beyond 32 bits is a caller's fault, not a setting.
  if (fps > std::numeric_limits<int32_t>::max()) std::abort();
  c.minimumFrameIntervalValue = 1;
  c.minimumFrameIntervalTimescale = static_cast<int32_t>(fps);
  c.pixelFormat = videoFormat(format);
  c.queueDepth = static_cast<int>(config.queueDepth);
  c.showsCursor = config.showsCursor;
  c.ignoreShadowsSingleWindow = true;
  c.capturesAudio = false;
  c.colorSpace = platform::capture::ColorSpace::sRGB;
  c.colorMatrix = format == CapturePixelFormat::ycbcr10 ? std::optional(platform::video::ColorMatrix::kITU_R_709)
                                                         : std::nullopt;
  return c;
}

// ---- target resolution ----

std::expected<ScreenSource::Resolved, ScreenSource::ResolveError> ScreenSource::resolveTarget() {
  const auto failWith = [&](const std::string& message) -> std::unexpected<ResolveError> {
    return std::unexpected<ResolveError>(fail(message));
  };

  if (const auto* w = std::get_if<CaptureSubject::Window>(&subject_.value)) {
    auto content = p_.content.shareableContent({.excludeDesktopWindows = false, .onScreenWindowsOnly = false});
    if (!content) return std::unexpected<ResolveError>(content.error());
    const platform::capture::Window* window = nullptr;
    for (const auto& candidate : content->windows) {
      if (candidate.windowID == w->windowID) {
        window = &candidate;
        break;
      }
    }
    if (window == nullptr) {
      return failWith(fmt::format("window {} is not in SCShareableContent (closed, or owned by another session?) "
                                  "\u2014 list targets with `lumetra targets`",
                                  w->windowID));
    }
    std::vector<DisplayDescriptor> displays;
    for (const auto& d : content->displays) displays.push_back(TargetEnumerator::descriptor(d, p_.displays));
    Resolved r;
    r.target = TargetEnumerator::target(TargetEnumerator::descriptor(*window), displays, p_.displays);
    r.filter = p_.capture.windowFilter(*window);
    return r;
  }

  if (const auto* d = std::get_if<CaptureSubject::Display>(&subject_.value)) {
    auto content = p_.content.shareableContent({.excludeDesktopWindows = false, .onScreenWindowsOnly = true});
    if (!content) return std::unexpected<ResolveError>(content.error());
    const platform::capture::Display* display = nullptr;
    for (const auto& candidate : content->displays) {
      if (candidate.displayID == d->displayID) {
        display = &candidate;
        break;
      }
    }
    if (display == nullptr) return failWith(fmt::format("display {} is not in SCShareableContent", d->displayID));
    std::vector<platform::capture::Window> own;
    for (const auto& window : content->windows) {
      if (window.owningApplication && window.owningApplication->processID == p_.ownPid) own.push_back(window);
    }
    Resolved r;
    r.target = TargetEnumerator::target(TargetEnumerator::descriptor(*display, p_.displays));
    r.filter = p_.capture.displayFilter(*display, own);
    return r;
  }

  if (const auto* a = std::get_if<CaptureSubject::Area>(&subject_.value)) {
    const AreaRequest& request = a->request;
    auto content = p_.content.shareableContent({.excludeDesktopWindows = false, .onScreenWindowsOnly = true});
    if (!content) return std::unexpected<ResolveError>(content.error());
    const platform::capture::Display* display = nullptr;
    for (const auto& candidate : content->displays) {
      if (candidate.displayID == request.displayID) {
        display = &candidate;
        break;
      }
    }
    if (display == nullptr) return failWith(fmt::format("area: display {} is not connected", request.displayID));
    const std::set<std::string> excluded(config_.excludeBundleIDs.begin(), config_.excludeBundleIDs.end());
    std::vector<platform::capture::RunningApplication> apps;
    for (const auto& app : content->applications) {
      if (app.processID == p_.ownPid || (app.bundleIdentifier && excluded.contains(*app.bundleIdentifier))) {
        apps.push_back(app);
      }
    }
    const auto filter = p_.capture.displayFilter(*display, apps, {});
    const double scale = static_cast<double>(static_cast<float>(filter.pointPixelScale));
    auto resolved = AreaGeometry::resolve(request, rectOf(display->frame), scale);
    if (!resolved) return failWith("area: " + resolved.error().description());
    Resolved r;
    r.target.kind = CaptureTarget::Kind::area;
    r.target.displayID = display->displayID;
    r.target.pid = 0;
    r.target.frame = resolved->globalRect;
    r.target.backingScale = resolved->scale;
    std::string names;
    for (const auto& app : apps) {
      if (!names.empty()) names += ", ";
      names += app.bundleIdentifier.value_or("");
    }
    std::string line = fmt::format("area: {} application(s) excluded ({})", apps.size(), names);
    if (resolved->adjusted) {
      line += "; requested " + rectText(request.rect) + " adjusted to " + rectText(resolved->globalRect);
    }
    emit(line);
    r.filter = filter;
    r.area = *resolved;
    return r;
  }

  // A generated picture: no capture facility, no permission.
  const auto& size = std::get<CaptureSubject::Synthetic>(subject_.value).size;
  Resolved r;
  r.target.kind = CaptureTarget::Kind::window;
  r.target.displayID = p_.displays.mainDisplayID();
  r.target.pid = p_.ownPid;
  r.target.app = "lumetra (synthetic)";
  r.target.title = fmt::format("synthetic test pattern {}x{}", size.width, size.height);
  r.target.frame = Rect{0, 0, static_cast<double>(size.width) * 0.5, static_cast<double>(size.height) * 0.5};
  r.target.backingScale = 2;
  return r;
}

// ---- timers ----

void ScreenSource::startProgressTimerLocked() {
  progressTimer_.cancel();
  const auto interval = static_cast<int64_t>(config_.startProgressInterval * 1e9);
  if (interval <= 0) return;
  std::weak_ptr<ScreenSource> weak = weak_from_this();
  // Each tick arms the next one under the same handle, so one cancel ends the timer.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  progressTimer_ = tal::base::TaskHandle(flag);
  struct Tick {
    std::weak_ptr<ScreenSource> weak;
    std::shared_ptr<std::atomic<bool>> flag;
    int64_t interval;
    void arm() const {
      const auto self = weak.lock();
      if (!self) return;
      const Tick next = *this;
      self->p_.queue.asyncAfter(interval, [next] {
        if (next.flag->load()) return;
        const auto s = next.weak.lock();
        if (!s) return;
        s->progressTick();
        next.arm();
      });
    }
  };
  Tick{weak, flag, interval}.arm();
}

void ScreenSource::progressTick() {
  if (machine_.transitions().empty() || machine_.isCapturing() || machine_.failure()) return;
  const auto durations = machine_.durations(now());
  if (durations.empty()) return;
  const State state = *machine_.current();
  emit(fmt::format("start: still in `{}` after {:.0f} ms \u2014 waiting for {} (SCK so far: idle {}, blank {}, "
                   "suspended {})",
                   StartStateMachine::rawValue(state), durations.back().second, StartStateMachine::waitingFor(state),
                   counters_.idle, counters_.blank, counters_.suspended));
}

void ScreenSource::startSyntheticTimerLocked() {
  syntheticTimer_.cancel();
  const int64_t interval = 1'000'000'000 / framesPerSecond(config_.fps);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  syntheticTimer_ = tal::base::TaskHandle(flag);
  struct Tick {
    std::weak_ptr<ScreenSource> weak;
    std::shared_ptr<std::atomic<bool>> flag;
    int64_t interval;
    void arm(int64_t delay) const {
      const auto self = weak.lock();
      if (!self) return;
      const Tick next = *this;
      self->p_.queue.asyncAfter(delay, [next] {
        if (next.flag->load()) return;
        const auto s = next.weak.lock();
        if (!s) return;
        s->syntheticTick();
        next.arm(next.interval);
      });
    }
  };
  Tick{weak_from_this(), flag, interval}.arm(0);
}

void ScreenSource::syntheticTick() {
  if (!synthetic_) return;
  auto frame = synthetic_->next();
  if (!frame) return;
  const uint64_t t = now();
  FrameInfo info;
  info.status = 0;
  info.contentScale = 1.0;
  ingest(std::move(frame), t, t, info);
}

void ScreenSource::cancelTimersLocked() {
  if (watch_) watch_->cancelTimers();
  progressTimer_.cancel();
  syntheticTimer_.cancel();
}

// ---- frames ----

void ScreenSource::output(const StreamSample& sample, OutputType type) {
  if (type != OutputType::screen) return;
  const uint64_t arrival = now();
  const FrameInfo info = FrameInfo::of(sample);
  switch (info.status.value_or(-1)) {
    case 0:
      if (sample.image) {
        ingest(sample.image, sidecar::core::HostClock::ticksToNanos(sample.presentationHostTicks), arrival, info);
      } else {
        ++counters_.completeWithoutImage;
      }
      break;
    case 1:
      ++counters_.idle;
      break;
    case 2:
      ++counters_.blank;
      break;
    case 3:
      ++counters_.suspended;
      break;
    case 4:
      ++counters_.started;
      break;
    case 5:
      ++counters_.stopped;
      break;
    default:
      ++counters_.unknownStatus;
      break;
  }
}

void ScreenSource::outputDropped(OutputType type, platform::capture::DropCause cause) {
  if (type != OutputType::screen) return;
  if (!accepting_ || machine_.failure()) {
    ++counters_.droppedAfterStop;
    return;
  }
  if (cause == platform::capture::DropCause::noBuffer) {
    // The pipeline behind the stream was still busy: its buffers all held by a writer that is behind.
    ++counters_.droppedEncoderBusy;
  } else {
    // The stream itself was still taking the picture before, or could not read this one.
    ++counters_.droppedNotCaptured;
  }
}

void ScreenSource::ingest(std::shared_ptr<const platform::video::PixelBuffer> buffer, uint64_t hostNs,
                          uint64_t arrivalNs, const FrameInfo& info) {
  if (!accepting_ || machine_.failure()) {
    ++counters_.droppedAfterStop;
    return;
  }
  if (!writer_ || !frameLog_ || !provisional_) {
    ++counters_.droppedWriterFailed;
    return;
  }
  const bool first = !anchor_;
  const ClockAnchor anchor =
      first ? ClockAnchor{hostNs, UtcTime{provisional_->t0UTC.secondsSince1970 +
                                          static_cast<double>(static_cast<int64_t>(hostNs - provisional_->t0HostNs)) /
                                              1e9}}
            : *anchor_;
  if (lastWrittenHostNs_ && *lastWrittenHostNs_ >= hostNs) {
    ++counters_.droppedNonMonotonic;
    return;
  }
  const int width = buffer->width();
  const int height = buffer->height();
  const auto outcome = writer_->append(std::move(buffer), hostNs - anchor.t0HostNs);
  switch (outcome.kind) {
    case SegmentedMovieWriter::Outcome::Kind::droppedNotReady:
      ++counters_.droppedEncoderBusy;
      return;
    case SegmentedMovieWriter::Outcome::Kind::failed:
      ++counters_.droppedWriterFailed;
      if (machine_.isCapturing()) {
        requestStopLocked(StopReason{StopReason::WriterFailed{outcome.message}});
      } else {
        failLocked("video writer: " + outcome.message);
      }
      return;
    case SegmentedMovieWriter::Outcome::Kind::appended:
      break;
  }
  if (first) {
    anchor_ = anchor;
    firstFrame_ = FirstFrameClock{
        hostNs,
        info.displayTime ? std::optional(sidecar::core::HostClock::ticksToNanos(*info.displayTime)) : std::nullopt,
        arrivalNs,
        provisional_->t0HostNs,
        PixelSize{width, height},
        info.contentScale,
        info.scaleFactor,
        info.contentRect};
  }
  const FrameRow row{counters_.written, hostNs, outcome.segment, info.contentScale};
  if (auto appended = frameLog_->append(row, anchor); !appended) {
    emit("frames.jsonl write failed: " + appended.error().description());
  }
  ++counters_.written;
  lastWrittenHostNs_ = hostNs;
  if (info.contentScale && std::fabs(*info.contentScale - 1.0) > 0.0001) ++counters_.scaledFrames;

  if (!first || machine_.isCapturing()) return;
  const auto& transitions = machine_.transitions();
  if (!transitions.empty() && transitions.back().state == State::streamConfigured) {
    if (!advanceLocked(State::firstFrameArrived, "first frame arrived before startCapture returned", arrivalNs)) return;
  }
  const auto& last = machine_.transitions().back();
  const double waitMs = std::max(0.0, StartStateMachine::msPublic(arrivalNs, last.enteredAtNs));
  if (!advanceLocked(State::capturing,
                     fmt::format("first frame {}x{} px, {:.1f} ms after startCapture returned", width, height, waitMs),
                     arrivalNs)) {
    return;
  }
  if (auto waiter = std::exchange(firstFrameWaiter_, nullptr)) waiter(*anchor_);
}

// ---- stop ----

void ScreenSource::requestStop(StopReason reason) {
  std::weak_ptr<ScreenSource> weak = weak_from_this();
  p_.queue.async([weak, reason = std::move(reason)] {
    if (const auto self = weak.lock()) self->requestStopLocked(reason);
  });
}

void ScreenSource::requestStopLocked(const StopReason& reason) {
  if (!stopReason_) stopReason_ = reason;
  const auto& transitions = machine_.transitions();
  if (!machine_.isCapturing() && !machine_.failure() && !transitions.empty()) {
    failLocked(fmt::format("stop requested ({}) before `{}` was reached; SCK delivered idle {}, blank {}, "
                           "suspended {}, complete {}",
                           reason.description(), StartStateMachine::rawValue(transitions.back().state), counters_.idle,
                           counters_.blank, counters_.suspended, counters_.written));
  }
  if (auto waiter = std::exchange(stopWaiter_, nullptr)) {
    p_.task.async([waiter = std::move(waiter), r = *stopReason_] { waiter(r); });
  }
}

void ScreenSource::displayNotResponding() {
  std::weak_ptr<ScreenSource> weak = weak_from_this();
  p_.queue.async([weak] {
    const auto self = weak.lock();
    if (!self) return;
    self->watchLocked().displayLost(StopReason::kDisplayNotResponding);
    // Also before the start found a target, which the watch has none of yet.
    self->requestStopLocked(StopReason{StopReason::TargetLost{std::string(StopReason::kDisplayNotResponding)}});
  });
}

void ScreenSource::waitForStop(std::function<void(StopReason)> done) {
  auto self = shared_from_this();
  p_.queue.async([self, done = std::move(done)]() mutable {
    if (self->stopReason_) {
      self->p_.task.async([done = std::move(done), r = *self->stopReason_] { done(r); });
    } else {
      self->stopWaiter_ = std::move(done);
    }
  });
}

void ScreenSource::stop(std::function<void(CaptureReport)> done) {
  const uint64_t stopHostNs = now();
  auto self = shared_from_this();
  p_.task.async([self, stopHostNs, done = std::move(done)]() mutable {
    std::shared_ptr<CaptureStream> stream;
    self->p_.queue.sync([&] {
      self->accepting_ = false;
      self->cancelTimersLocked();
      stream = self->stream_;
    });
    if (!stream) return self->stopAfterStream(stopHostNs, std::move(done));
    tal::base::SerialQueue& task = self->p_.task;
    auto once = std::make_shared<std::function<void(CaptureReport)>>(std::move(done));
    stream->stopCapture([self, stopHostNs, once, &task](std::optional<CaptureError> error) {
      task.async([self, stopHostNs, once, error] {
        if (error) self->emit("stopCapture: " + errorText(*error) + " (stream had already stopped)");
        self->stopAfterStream(stopHostNs, std::move(*once));
      });
    });
  });
}

void ScreenSource::stopAfterStream(uint64_t stopHostNs, std::function<void(CaptureReport)> done) {
  std::shared_ptr<SegmentedMovieWriter> writer;
  std::optional<ClockAnchor> anchor;
  p_.queue.sync([&] {
    writer = writer_;
    anchor = anchor_;
  });
  if (writer && anchor) {
    auto self = shared_from_this();
    tal::base::SerialQueue& task = p_.task;
    auto once = std::make_shared<std::function<void(CaptureReport)>>(std::move(done));
    writer->finish(stopHostNs - anchor->t0HostNs,
                   [self, stopHostNs, once, &task](std::vector<TakeManifest::VideoSegment> segments) {
                     task.async([self, stopHostNs, once, segments = std::move(segments)]() mutable {
                       self->stopReport(stopHostNs, std::move(segments), std::move(*once));
                     });
                   });
    return;
  }
  if (writer) writer->discardPrepared();
  stopReport(stopHostNs, {}, std::move(done));
}

void ScreenSource::stopReport(uint64_t stopHostNs, std::vector<TakeManifest::VideoSegment> segments,
                              std::function<void(CaptureReport)> done) {
  CaptureReport report;
  p_.queue.sync([&] {
    if (frameLog_) {
      frameLog_->close();
      if (!anchor_) std::remove(frameLog_->path().c_str());
    }
    report.subject = subject_;
    report.config = config_;
    report.target = target_;
    report.anchor = anchor_;
    report.machine = machine_;
    report.counters = counters_;
    report.segments = std::move(segments);
    report.configuredOutput = configuredOutput_;
    report.pixelFormat = pixelFormat_;
    report.pixelFormatFallback = pixelFormatFallback_;
    report.firstFrame = firstFrame_;
    if (watch_) {
      report.transitions = watch_->transitions();
      report.targetGoneAtHostNs = watch_->targetGoneAtHostNs();
    }
    report.stopHostNs = stopHostNs;
    report.stopReason = stopReason_;
    if (writer_) {
      report.writerErrors = writer_->errors();
      report.totalBytes = static_cast<int64_t>(writer_->totalBytes());
      report.framesPerSegment = writer_->frameCounts();
    }
  });
  done(std::move(report));
}

void ScreenSource::streamStopped(const std::shared_ptr<CaptureStream>& reporting, const std::string& text,
                                 bool displayLost) {
  std::weak_ptr<ScreenSource> weak = weak_from_this();
  p_.queue.async([weak, reporting, text, displayLost] {
    const auto self = weak.lock();
    if (!self) return;
    if (!self->stream_ || self->stream_ != reporting) {
      self->emit("ignored stop from a replaced SCStream: " + text);
      return;
    }
    const auto& transitions = self->machine_.transitions();
    if (!transitions.empty() && transitions.back().state == State::streamConfigured && !self->machine_.failure()) {
      self->emit("SCStream reported a stop during startCapture: " + text);
      return;
    }
    self->emit("SCStream stopped with error: " + text);
    if (!self->machine_.isCapturing() && !self->machine_.failure()) {
      self->failLocked("SCStream stopped before the first frame: " + text);
    }
    // A target that vanished is recorded first, and an area ends the take with its own reason. A
    // server that went away has nothing to poll: its loss is the target's.
    if (displayLost) {
      self->watchLocked().displayLost(StopReason::kDisplayDisconnected);
    } else {
      self->watchLocked().pollGeometry();
    }
    self->requestStopLocked(StopReason{StopReason::StreamStopped{text}});
  });
}

// ---- the geometry watch ----

GeometryWatch& ScreenSource::watchLocked() {
  if (!watch_) {
    watchHost_ = std::make_unique<WatchHost>(*this);
    watch_ = std::make_unique<GeometryWatch>(GeometryWatch::Environment{p_.queue, p_.windows, p_.displays, p_.clock},
                                             *watchHost_, std::weak_ptr<const void>(weak_from_this()), subject_,
                                             config_);
  }
  return *watch_;
}

void ScreenSource::beginGeometryWatch(GeometryWatch::OnChange onChange, GeometryWatch::OnGeometry onGeometry,
                                      GeometryWatch::OnTargetLost onTargetLost) {
  p_.queue.sync([&] {
    if (!accepting_ || !machine_.isCapturing() || machine_.failure()) return;
    watchLocked().beginGeometryWatch(std::move(onChange), std::move(onGeometry), std::move(onTargetLost));
  });
}

}  // namespace tal::screen
