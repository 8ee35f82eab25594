#include "pontiq/media/screen/screen_presenter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/clock.h"
#include "pontiq/media/screen/h264_encoder.h"

namespace pontiq::media {

namespace cap = platform::capture;

struct ScreenPresenter::Run {
  StateHandler onState;
  std::shared_ptr<UnitGate> gate;
  bool finished = false;
  std::shared_ptr<PickerSession> picker;
  std::shared_ptr<cap::CaptureStream> stream;
  std::shared_ptr<StreamOutput> output;
  std::shared_ptr<PresentSession> session;
  std::optional<tal::base::TaskHandle> timer;
};

// The stream's output and delegate: complete pictures to the session, a stop to the presenter.
class ScreenPresenter::StreamOutput final : public cap::StreamOutput {
 public:
  StreamOutput(std::function<void(PresentSession::PixelBufferRef)> onFrame,
               std::function<void(const cap::CaptureError&)> onStop)
      : onFrame_(std::move(onFrame)), onStop_(std::move(onStop)) {}
  void streamDidOutput(const cap::StreamSample& sample, cap::OutputType type) override {
    if (type != cap::OutputType::screen || !sample.valid) return;
    // Idle, blank, suspended, started and stopped frames carry no new picture worth encoding.
    if (sample.status != cap::FrameStatus::complete) return;
    if (sample.image) onFrame_(sample.image);
  }
  void streamDidStop(const cap::CaptureError& error) override { onStop_(error); }

 private:
  const std::function<void(PresentSession::PixelBufferRef)> onFrame_;
  const std::function<void(const cap::CaptureError&)> onStop_;
};

namespace {
PlatformError platformError(const cap::CaptureError& e) {
  return PlatformError{e.domain, e.code};
}
bool declined(const cap::CaptureError& e) {
  return e.domain == cap::kStreamErrorDomain && e.code == cap::kErrorUserDeclined;
}
}  // namespace

std::shared_ptr<ScreenPresenter> ScreenPresenter::make(std::vector<std::string> excludedBundleIDs,
                                                       std::vector<int32_t> excludedPids,
                                                       std::function<void(const std::string&)> log,
                                                       PresenterServices services) {
  return std::shared_ptr<ScreenPresenter>(
      new ScreenPresenter(std::move(excludedBundleIDs), std::move(excludedPids), std::move(log), std::move(services)));
}

ScreenPresenter::ScreenPresenter(std::vector<std::string> excludedBundleIDs, std::vector<int32_t> excludedPids,
                                 std::function<void(const std::string&)> log, PresenterServices services)
    : excludedBundleIDs_(std::move(excludedBundleIDs)),
      excludedPids_(std::move(excludedPids)),
      log_(std::move(log)),
      services_(std::move(services)),
      queue_(services_.queue ? services_.queue : std::make_shared<tal::base::ThreadQueue>(queueLabel)) {
  if (!services_.clock) {
    services_.clock = [] { return static_cast<uint64_t>(tal::base::SystemClock::instance().monotonicNanos()); };
  }
}

ScreenPresenter::~ScreenPresenter() = default;

void ScreenPresenter::checkQueue() const {
  if (!queue_->isCurrent()) {
    std::fprintf(stderr, "ScreenPresenter used off its queue %s\n", queue_->label().c_str());
    std::abort();
  }
}

void ScreenPresenter::report(Run& run, PresentState state) {
  if (run.finished && !isTerminal(state)) return;
  if (run.onState) run.onState(state);
}

void ScreenPresenter::start(StateHandler onState, UnitHandler onUnit) {
  auto gate = std::make_shared<UnitGate>([onUnit = std::move(onUnit)](const EncodedUnit& unit) {
    onUnit(std::span<const uint8_t>(unit.annexB), unit.keyframe);
  });
  // The queued steps hold the presenter: a caller may let go of it right after start or stop.
  std::weak_ptr<ScreenPresenter> weak = weak_from_this();
  queue_->async([self = shared_from_this(), weak, gate, onState = std::move(onState)] {
    if (self->run_ && !self->run_->finished) {
      self->log_("room_link.present_start_ignored reason=already-active");
      return;
    }
    auto run = std::make_shared<Run>();
    run->onState = onState;
    run->gate = gate;
    self->run_ = run;
    {
      std::lock_guard g(self->gateLock_);
      self->liveGate_ = gate;
    }
    self->report(*run, PresentState::picking);
    const auto windows = windowIDs(self->services_.windows.get(), self->excludedPids_);
    run->picker = PickerSession::make(self->services_.capture->picker(), *self->services_.main,
                                      self->excludedBundleIDs_, windows);
    run->picker->pick([weak, run](PickerSession::Outcome outcome) {
      const auto presenter = weak.lock();
      if (!presenter) return;
      presenter->queue_->async([weak, run, outcome] {
        if (const auto p = weak.lock()) p->picked(outcome, run);
      });
    });
  });
}

std::vector<int64_t> ScreenPresenter::windowIDs(const platform::windows::WindowList* windows,
                                                const std::vector<int32_t>& pids) {
  std::vector<int64_t> out;
  if (pids.empty() || windows == nullptr) return out;
  const auto list = windows->list({platform::windows::Scope::all, false});
  if (!list) return out;
  for (const auto& record : *list) {
    const auto pid = platform::windows::numberAt(record, platform::windows::kWindowOwnerPID);
    if (!pid || std::find(pids.begin(), pids.end(), static_cast<int32_t>(*pid)) == pids.end()) continue;
    const auto number = platform::windows::numberAt(record, platform::windows::kWindowNumber);
    if (!number) continue;
    out.push_back(static_cast<int64_t>(*number));
  }
  return out;
}

void ScreenPresenter::picked(const PickerSession::Outcome& outcome, const std::shared_ptr<Run>& run) {
  checkQueue();
  if (run->finished) return;
  run->picker.reset();
  switch (outcome.kind) {
    case PickerSession::Outcome::Kind::picked:
      startStream(*outcome.filter, run);
      return;
    case PickerSession::Outcome::Kind::cancelled:
      finish(run, PresentState::cancelled, "picker-cancelled");
      return;
    case PickerSession::Outcome::Kind::failed: {
      const auto& e = *outcome.error;
      finish(run, declined(e) ? PresentState::denied : PresentState::failed, "picker-" + logToken(platformError(e)));
      return;
    }
  }
}

void ScreenPresenter::startStream(const cap::ContentFilter& filter, const std::shared_ptr<Run>& run) {
  const double k = filter.pointPixelScale;
  const PresentSize size = PresentSize::fitting(filter.contentRect.width * k, filter.contentRect.height * k);
  auto session = makeSession(run);
  std::weak_ptr<ScreenPresenter> weak = weak_from_this();
  std::weak_ptr<PresentSession> weakSession = session;
  auto output = std::make_shared<StreamOutput>(
      [weakSession](PresentSession::PixelBufferRef buffer) {
        if (const auto s = weakSession.lock()) s->ingest(std::move(buffer));
      },
      [weak, run](const cap::CaptureError& error) {
        const auto presenter = weak.lock();
        if (!presenter) return;
        const int64_t code = error.code;
        const std::string reason = "stream-" + logToken(platformError(error));
        presenter->queue_->async([weak, run, code, reason] {
          const auto p = weak.lock();
          if (!p) return;
          p->finish(run, code == cap::kErrorUserStopped ? PresentState::stopped : PresentState::failed, reason);
        });
      });
  auto stream = services_.capture->makeStream(filter, streamConfiguration(size), output);
  if (auto added = stream->addOutput(output, cap::OutputType::screen, *queue_); !added) {
    finish(run, PresentState::failed, "add-output-" + logToken(platformError(added.error())));
    return;
  }
  run->session = session;
  run->output = output;
  run->stream = stream;
  stream->startCapture([weak, run, size](std::optional<cap::CaptureError> error) {
    const auto presenter = weak.lock();
    if (!presenter) return;
    presenter->queue_->async([weak, run, size, error] {
      const auto p = weak.lock();
      if (!p) return;
      if (!error) {
        p->streamStarted(run, size);
        return;
      }
      p->finish(run, declined(*error) ? PresentState::denied : PresentState::failed,
                "start-capture-" + logToken(platformError(*error)));
    });
  });
}

std::shared_ptr<PresentSession> ScreenPresenter::makeSession(const std::shared_ptr<Run>& run) {
  std::weak_ptr<ScreenPresenter> weak = weak_from_this();
  std::weak_ptr<Run> weakRun = run;
  auto backend = services_.compression;
  auto log = log_;
  PresentSession::EncoderFactory factory =
      [backend, log](PresentSize size,
                     PresentSession::UnitSink sink) -> std::expected<std::shared_ptr<UnitEncoder>, EncoderError> {
    auto made = H264Encoder::make(
        *backend, H264Encoder::Settings(size.width, size.height), std::move(sink),
        [log](const std::string& reason) { log("room_link.present_frame_dropped reason=" + reason); });
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<UnitEncoder>(std::move(*made));
  };
  return std::make_shared<PresentSession>(
      *queue_, services_.clock, std::move(factory), run->gate,
      [weak, weakRun] {
        const auto presenter = weak.lock();
        const auto r = weakRun.lock();
        if (presenter && r) presenter->report(*r, PresentState::presenting);
      },
      [weak, weakRun](const std::string& reason) {
        const auto presenter = weak.lock();
        const auto r = weakRun.lock();
        if (presenter && r) presenter->finish(r, PresentState::failed, reason);
      },
      log_);
}

void ScreenPresenter::streamStarted(const std::shared_ptr<Run>& run, PresentSize size) {
  checkQueue();
  if (run->finished || !run->session) return;
  // Held here: a failed first encoder finishes the run, which lets go of the session.
  const auto session = run->session;
  session->begin(size);
  if (!session->begun() || session->ended()) return;
  scheduleTick(run);
  log_(fmt::format("room_link.present_started width={} height={}", size.width, size.height));
}

void ScreenPresenter::scheduleTick(const std::shared_ptr<Run>& run) {
  std::weak_ptr<Run> weakRun = run;
  run->timer = queue_->asyncAfter(tickIntervalNanos, [weakRun, weak = weak_from_this()] {
    const auto presenter = weak.lock();
    const auto r = weakRun.lock();
    if (!presenter || !r || r->finished || !r->timer || !r->session) return;
    const auto session = r->session;  // a tick that ends the run lets go of it
    session->tick();
    if (!r->finished && r->timer) presenter->scheduleTick(r);
  });
}

void ScreenPresenter::finish(const std::shared_ptr<Run>& run, PresentState state, const std::string& reason) {
  checkQueue();
  if (run->finished) return;
  run->finished = true;
  run->gate->close();
  if (run->timer) std::exchange(run->timer, std::nullopt)->cancel();
  if (const auto session = std::exchange(run->session, nullptr)) session->end();
  if (const auto picker = std::exchange(run->picker, nullptr)) picker->finish(PickerSession::Outcome::cancelled());
  if (const auto stream = std::exchange(run->stream, nullptr)) {
    if (run->output) (void)stream->removeOutput(run->output.get(), cap::OutputType::screen);
    stream->stopCapture([stream](std::optional<cap::CaptureError>) {});
  }
  run->output.reset();
  report(*run, state);
  log_(fmt::format("room_link.present_ended state={} reason={}", rawValue(state), reason));
}

void ScreenPresenter::stop() {
  {
    std::lock_guard g(gateLock_);
    if (liveGate_) liveGate_->close();
  }
  queue_->async([self = shared_from_this()] {
    if (self->run_) self->finish(self->run_, PresentState::stopped, "stop");
  });
}

void ScreenPresenter::requestKeyframe() {
  queue_->async([self = shared_from_this()] {
    if (!self->run_ || !self->run_->session) return;
    const auto session = self->run_->session;  // an encode that ends the run lets go of it
    session->keyframeNow();
  });
}

cap::StreamConfiguration ScreenPresenter::streamConfiguration(PresentSize size) {
  cap::StreamConfiguration c;
  c.width = size.width;
  c.height = size.height;
  c.minimumFrameIntervalValue = 1;
  c.minimumFrameIntervalTimescale = 30;
  c.pixelFormat = platform::video::PixelFormat::k420v;
  c.colorMatrix = platform::video::ColorMatrix::kITU_R_709;
  c.colorSpace = cap::ColorSpace::sRGB;
  c.scalesToFit = true;
  c.preservesAspectRatio = true;
  c.captureResolution = cap::CaptureResolution::best;
  c.ignoreShadowsSingleWindow = true;
  c.showsCursor = true;
  c.capturesAudio = false;
  c.queueDepth = 5;
  return c;
}

}  // namespace pontiq::media
