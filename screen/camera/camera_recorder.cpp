#include "screen/camera/camera_recorder.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <sstream>

#include "platform/camera/v4l2_camera_system.h"
#include "platform/media/ffmpeg_movie_file_writer.h"
#include "screen/layers/layer_ids.h"
#include "sidecar/core/host_clock.h"

namespace tal::screen {

using platform::camera::CameraAuthorization;
using platform::camera::CameraFrame;
using platform::camera::CameraLost;
using platform::camera::CameraRunning;
using platform::camera::CameraSourceEvent;

std::shared_ptr<CameraRecorder> CameraRecorder::make(Params params) {
  return std::shared_ptr<CameraRecorder>(new CameraRecorder(std::move(params)));
}

std::shared_ptr<CameraRecorder> CameraRecorder::make(Request request, std::string takeID,
                                                     std::function<void(const State&)> onState) {
  Params p;
  p.request = std::move(request);
  p.system = std::make_shared<platform::camera::V4l2CameraSystem>();
  p.makeSink = [](const std::string& path) -> std::expected<std::unique_ptr<CameraSink>, CameraWriterError> {
    static platform::media::FfmpegMovieFileWriterFactory factory;
    auto w = CameraMovieWriter::make(path, factory);
    if (!w) return std::unexpected(w.error());
    return std::unique_ptr<CameraSink>(std::move(*w));
  };
  p.onState = std::move(onState);
  p.takeID = std::move(takeID);
  return make(std::move(p));
}

CameraRecorder::CameraRecorder(Params params) : params_(std::move(params)), placement_(params_.request.initial) {
  queue_ = params_.queue ? params_.queue : std::make_shared<base::ThreadQueue>("lab.talvane.screen.camera");
  if (!params_.hostNow) params_.hostNow = [] { return sidecar::core::HostClock::nowNanos(); };
  if (!params_.wallNow) {
    params_.wallNow = [] {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      return UtcTime{static_cast<double>(ns) / 1e9};
    };
  }
}

CameraRecorder::~CameraRecorder() { watchdog_.cancel(); }

std::expected<void, SideChannelError> CameraRecorder::start(const CaptureTarget& target, const std::string& outDir,
                                                            const ClockAnchor& anchor) {
  std::expected<void, SideChannelError> result;
  queue_->sync([&] {
    target_ = target;
    outDir_ = outDir;
    anchor_ = anchor;
    startNs_ = now();
    const auto envelope = CameraLayout::envelope(CameraLayout::EnvelopeInput{
        LayerIDs::layerID(params_.wallNow()), params_.conversationID, target, anchor.t0UTC, params_.takeID,
        params_.recordingRef, params_.request.shape, params_.request.mirrorPreview});
    auto layer = LayerFile::create(outDir + "/layers", envelope, std::string(CameraLayout::payload));
    if (!layer) {
      std::ostringstream text;
      text << layer.error();
      result = std::unexpected(SideChannelError{text.str()});
      return;
    }
    layer_ = std::move(*layer);
    writeRow(placement_.start(), startNs_);
  });
  if (!result) return result;

  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->authorize();
  });
  if (params_.watchdogInterval) queue_->sync([this] { armWatchdog(); });
  return {};
}

void CameraRecorder::armWatchdog() {
  const auto interval = static_cast<int64_t>(std::llround(*params_.watchdogInterval * 1e9));
  if (interval <= 0 || finished_) return;
  watchdog_ = queue_->asyncAfter(interval, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->finished_) return;
    self->tick(self->now());
    self->armWatchdog();
  });
}

void CameraRecorder::authorize() {
  if (finished_) return;
  switch (params_.system->authorization()) {
    case CameraAuthorization::denied:
    case CameraAuthorization::restricted:
      lose(now(), "camera-denied");
      return;
    case CameraAuthorization::notDetermined:
      params_.system->requestAccess([weak = weak_from_this()](bool granted) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_->async([weak, granted] {
          auto recorder = weak.lock();
          // An answer that comes after stop is dropped: the layer is closed and the take reported.
          if (!recorder || recorder->finished_) return;
          if (granted) {
            recorder->openCamera();
          } else {
            recorder->lose(recorder->now(), "camera-denied");
          }
        });
      });
      return;
    case CameraAuthorization::granted:
      openCamera();
      return;
  }
}

void CameraRecorder::openCamera() {
  if (finished_) return;
  auto sink = params_.makeSink(*outDir_ + "/camera.mov");
  if (!sink) {
    lose(now(), "camera-writer-failed");
    return;
  }
  sink_ = std::move(*sink);
  auto log = FrameLog::open(*outDir_ + "/" + std::string(framesFileName));
  if (!log) {
    lose(now(), "camera-writer-failed");
    return;
  }
  frameLog_.emplace(std::move(*log));
  source_ = params_.system->makeSource(params_.request.device);
  source_->start([weak = weak_from_this()](CameraSourceEvent event) {
    auto self = weak.lock();
    if (!self) return;
    self->queue_->async([weak, event = std::move(event)]() mutable {
      if (auto recorder = weak.lock()) recorder->handle(std::move(event));
    });
  });
}

void CameraRecorder::handle(CameraSourceEvent event) {
  if (finished_) return;
  if (auto* r = std::get_if<CameraRunning>(&event)) {
    runningSinceNs_ = r->atNs;
  } else if (auto* l = std::get_if<CameraLost>(&event)) {
    lose(l->atNs, l->reason);
  } else {
    handleFrame(std::get<CameraFrame>(event));
  }
}

void CameraRecorder::handleFrame(const CameraFrame& f) {
  const uint64_t ns = f.hostNs;
  // At most one frame per 30 ms; a frame from before the last kept one is kept.
  if (lastFrameNs_ && ns >= *lastFrameNs_ && ns - *lastFrameNs_ < kThinningGapNs) {
    ++thinned_;
    return;
  }
  lastFrameNs_ = ns;
  if (writerFailed_ || !sink_ || !frameLog_) {
    ++unwritten_;
    return;
  }
  if (!sink_->append(f)) {
    ++unwritten_;
    if (!failingSinceNs_) failingSinceNs_ = ns;
    if (sink_->failed()) {
      writerFailed_ = true;
      lose(ns, "camera-writer-failed");
    } else if (ns > *failingSinceNs_ && ns - *failingSinceNs_ > kWriterStallLimitNs) {
      lose(ns, "camera-writer-stalled");
    }
    return;
  }
  failingSinceNs_.reset();
  if (placement_.lost()) {
    if (auto row = placement_.cameraReturned()) writeRow(*row, ns);
    report(State{State::Resumed{sourceDevice()}});
  }
  if (!firstFrameNs_) {
    firstFrameNs_ = ns;
    // The frame log's own timeline starts at the first frame, on the take's clock.
    frameAnchor_ = ClockAnchor{
        ns, UtcTime{anchor_->t0UTC.secondsSince1970 + static_cast<double>(static_cast<int64_t>(ns - anchor_->t0HostNs)) / 1e9}};
    report(State{State::Recording{sourceDevice()}});
  }
  (void)frameLog_->append(FrameRow{frames_, ns, 0, std::nullopt}, *frameAnchor_);
  ++frames_;
}

void CameraRecorder::tick(uint64_t nowNs) {
  if (finished_ || placement_.lost()) return;
  if (!lastFrameNs_) {
    if (runningSinceNs_ && *runningSinceNs_ < nowNs && nowNs - *runningSinceNs_ > kNoFramesLimitNs) {
      lose(nowNs, "camera-no-frames");
    }
    return;
  }
  if (*lastFrameNs_ < nowNs && nowNs - *lastFrameNs_ > kStallLimitNs) lose(nowNs, "camera-stalled");
}

void CameraRecorder::lose(uint64_t atNs, const std::string& reason) {
  if (placement_.lost()) return;
  const auto row = placement_.cameraLost();
  lostReasons_.push_back(reason);
  if (row) writeRow(*row, atNs);
  lastFrameNs_.reset();
  runningSinceNs_.reset();
  report(State{State::Lost{reason}});
}

void CameraRecorder::layout(CameraRect rect, uint64_t atHostNs) {
  queue_->async([weak = weak_from_this(), rect, atHostNs] {
    auto self = weak.lock();
    if (!self || self->finished_) return;
    if (auto row = self->placement_.presenter(rect)) self->writeRow(*row, atHostNs);
  });
}

void CameraRecorder::writeRow(const CameraRect& rect, uint64_t atNs) {
  if (!layer_ || !anchor_) return;
  auto& log = layer_->log();
  (void)log.append(CameraLayoutRows::row(RFC3339::string(anchor_->utc(atNs)), anchor_->ms(atNs), rect));
  if (log.isOpen()) log.sync();
}

void CameraRecorder::report(State state) {
  if (params_.onState) params_.onState(state);
}

std::optional<platform::camera::CameraDeviceInfo> CameraRecorder::sourceDevice() const {
  return source_ ? source_->device() : std::nullopt;
}

std::expected<void, SideChannelError> CameraRecorder::stop() {
  std::shared_ptr<platform::camera::CameraSource> source;
  queue_->sync([&] {
    finished_ = true;
    watchdog_.cancel();
    watchdog_ = {};
    source = source_;  // kept: the summary reads its device
  });
  if (source) source->stop();
  std::expected<void, SideChannelError> result;
  queue_->sync([&] {
    if (!anchor_) return;  // never started: nothing to finish
    const uint64_t nowNs = now();
    bool finishedMovie = false;
    if (sink_) {
      if (!firstFrameNs_) {
        sink_->discard();
      } else {
        finishedMovie = sink_->finish();
      }
    }
    if (frameLog_) frameLog_->close();
    if (finishedMovie) {
      const double deltaMs = static_cast<double>(static_cast<int64_t>(*firstFrameNs_ - anchor_->t0HostNs)) / 1e6;
      CameraSummary s;
      s.offsetMs = std::llround(deltaMs);
      if (auto d = sourceDevice()) s.device = d->kind;
      summary_ = s;
    } else {
      ::unlink((*outDir_ + "/" + std::string(framesFileName)).c_str());
    }
    if (layer_) {
      const CoverageClaim claim{{{RFC3339::string(anchor_->utc(startNs_)), RFC3339::string(anchor_->utc(nowNs))}}, {}};
      layer_->log().sync();
      layer_->log().closeFile();
      if (auto w = layer_->envelope().write(layer_->dir(), claim); !w) {
        std::ostringstream text;
        text << w.error();
        result = std::unexpected(SideChannelError{text.str()});
      }
    }
  });
  return result;
}

std::optional<CameraSummary> CameraRecorder::summary() {
  std::optional<CameraSummary> out;
  queue_->sync([&] { out = summary_; });
  return out;
}

CameraRecorder::Counts CameraRecorder::counts() {
  Counts out;
  queue_->sync([&] { out = Counts{frames_, thinned_, unwritten_, lostReasons_}; });
  return out;
}

std::optional<std::string> CameraRecorder::layerDir() {
  std::optional<std::string> out;
  queue_->sync([&] {
    if (layer_) out = "layers/" + layer_->envelope().folderName();
  });
  return out;
}

}  // namespace tal::screen
