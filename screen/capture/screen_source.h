#pragma once
// The video of one take: a window, display or area captured by a stream (or a generated pattern),
// written as HEVC movie segments with a frame log. The start walks the logged start state machine
// from `permission` to `capturing` and ends only with the first written frame, a failure or a stop
// request; the frames are taken in on the capture queue; the stop finishes the movie and reports.
//
// Every mutable field lives on the serial capture queue ("lab.talvane.lumetra.capture"): frames,
// timers and stop requests all reach it there. The start's and the stop's own steps run on a
// second serial queue (the task queue) and enter the capture queue synchronously for each read or
// write, so that the platform's calls (the permission check, the content query, the writer's
// preparation, the stream's start and stop) never hold the capture queue.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "platform/capture/capture_service.h"
#include "platform/capture/window_capture.h"
#include "platform/media/movie_file_writer.h"
#include "platform/privacy/permission_probe.h"
#include "platform/windows/window_list.h"
#include "screen/capture/area_geometry.h"
#include "screen/capture/frame_log.h"
#include "screen/capture/geometry_watch.h"
#include "screen/capture/screen_geometry.h"
#include "screen/capture/screen_source_config.h"
#include "screen/capture/start_state_machine.h"
#include "screen/capture/stop_reason.h"
#include "screen/capture/synthetic_pattern.h"
#include "screen/capture/take_manifest.h"
#include "screen/capture/take_model.h"
#include "screen/movie/segmented_movie_writer.h"

namespace tal::screen {

inline constexpr const char* kCaptureQueueLabel = "lab.talvane.lumetra.capture";

// What the ingest reads of a delivered frame; every field may be missing.
struct FrameInfo {
  std::optional<int64_t> status;  // 0 complete, 1 idle, 2 blank, 3 suspended, 4 started, 5 stopped
  std::optional<double> contentScale;
  std::optional<double> scaleFactor;
  std::optional<Rect> contentRect;
  std::optional<uint64_t> displayTime;  // host clock ticks

  static FrameInfo of(const platform::capture::StreamSample& sample);
  bool operator==(const FrameInfo&) const = default;
};

// The summary of one take, built once by stop: copies of the source's state at that moment.
struct CaptureReport {
  CaptureSubject subject;
  ScreenSourceConfig config;
  std::optional<CaptureTarget> target;
  std::optional<ClockAnchor> anchor;
  StartStateMachine machine;
  FrameCounters counters;
  std::vector<TakeManifest::VideoSegment> segments;
  std::optional<PixelSize> configuredOutput;
  std::optional<CapturePixelFormat> pixelFormat;
  std::optional<std::string> pixelFormatFallback;
  std::optional<FirstFrameClock> firstFrame;
  std::vector<GeometryTransition> transitions;
  std::optional<uint64_t> targetGoneAtHostNs;
  uint64_t stopHostNs = 0;
  std::optional<StopReason> stopReason;
  std::vector<std::string> writerErrors;
  int64_t totalBytes = 0;
  std::vector<int64_t> framesPerSegment;

  // Seconds from t0 to the stop; 0 without an anchor.
  double durationSeconds() const;
  // Written frames per second of that duration; 0 when it is not positive.
  double effectiveFps() const;
};

class ScreenSource : public std::enable_shared_from_this<ScreenSource> {
 public:
  struct Started {
    ClockAnchor anchor;
    CaptureTarget target;
    bool operator==(const Started&) const = default;
  };

  // How a start ends when it does not start: the source's own failure, or a transition the state
  // machine refused.
  struct StartError {
    std::variant<ScreenSourceError, StartStateMachine::TransitionError> value;
    std::string description() const;
    bool operator==(const StartError&) const = default;
  };
  using StartResult = std::expected<Started, StartError>;

  // What the source works with.
  struct Platform {
    platform::privacy::PermissionProbe& permission;
    platform::capture::CaptureService& content;
    platform::capture::WindowCapture& capture;
    platform::media::MovieFileWriterFactory& writers;
    const DisplayServer& displays;
    const platform::windows::WindowList& windows;  // what the geometry watch polls
    const tal::base::Clock& clock;   // its monotonic time is the host time
    tal::base::SerialQueue& queue;   // the capture queue, labelled kCaptureQueueLabel
    tal::base::SerialQueue& task;    // the start's and the stop's own steps
    int32_t ownPid;                  // the recording tool's process: its windows are left out
  };

  // Nothing happens yet: no call that needs a permission.
  static std::shared_ptr<ScreenSource> make(CaptureSubject subject, std::string outDir, ScreenSourceConfig config,
                                            std::function<void(const std::string&)> log, Platform platform);

  const CaptureSubject& subject() const { return subject_; }
  const std::string& outDir() const { return outDir_; }
  const ScreenSourceConfig& config() const { return config_; }

  // Once per source, not on the capture queue. `done` runs once, on the task queue: with the take's
  // anchor and target once the first complete frame is written, or with the failure.
  void start(ClockAnchor provisional, std::function<void(StartResult)> done);

  // Records the reason (the first one wins) from any thread; the work runs on the capture queue.
  void requestStop(StopReason reason);
  void requestStopLocked(const StopReason& reason);
  // The window server stopped answering and is being given up: the take stops as one whose server
  // went away, with the loss reason "display-not-responding", unless a reason came first. From any
  // thread; the caller then makes the calls that wait on the server return, one of which may hold
  // the capture queue.
  void displayNotResponding();
  // `done` gets the first recorded reason, once, on the task queue.
  void waitForStop(std::function<void(StopReason)> done);
  // Ends the stream, finishes the movie, closes the frame log and reports; once, at the take's end,
  // also after a start that failed or never ran. `done` runs once, on the task queue.
  void stop(std::function<void(CaptureReport)> done);

  // ---- The geometry watch. ----
  // Starts following the target of a take whose start succeeded, with the three callbacks (each
  // may be empty), which then run on the capture queue; from any thread. Nothing happens before
  // the start reached `capturing` or once the stop began; a generated pattern is never watched.
  // The watch ends with the stop.
  void beginGeometryWatch(GeometryWatch::OnChange onChange, GeometryWatch::OnGeometry onGeometry,
                          GeometryWatch::OnTargetLost onTargetLost);

  // The capture queue.
  tal::base::SerialQueue& queue() const { return p_.queue; }

  // ---- Frames, on the capture queue. ----
  // One delivery of the stream.
  void output(const platform::capture::StreamSample& sample, platform::capture::OutputType type);
  // A complete frame the stream could not hand over (its buffers all held downstream, or it was still
  // taking the one before): dropped as one the writer was not ready for.
  void outputDropped(platform::capture::OutputType type, platform::capture::DropCause cause);
  // One complete frame: host time `hostNs`, arrival `arrivalNs`.
  void ingest(std::shared_ptr<const platform::video::PixelBuffer> buffer, uint64_t hostNs, uint64_t arrivalNs,
              const FrameInfo& info);

  // The stream configuration a start asks for.
  static platform::capture::StreamConfiguration makeStreamConfiguration(PixelSize size, CapturePixelFormat format,
                                                                        std::optional<Rect> sourceRect,
                                                                        const ScreenSourceConfig& config);

  ScreenSource(CaptureSubject subject, std::string outDir, ScreenSourceConfig config,
               std::function<void(const std::string&)> log, Platform platform);
  ~ScreenSource();
  ScreenSource(const ScreenSource&) = delete;
  ScreenSource& operator=(const ScreenSource&) = delete;

 private:
  struct StartRun;
  class StreamDelegate;
  class WatchHost;
  struct Resolved {
    std::optional<platform::capture::ContentFilter> filter;
    CaptureTarget target;
    std::optional<ResolvedArea> area;
  };
  using ResolveError = std::variant<platform::capture::CaptureError, StartError>;

  uint64_t now() const { return static_cast<uint64_t>(p_.clock.monotonicNanos()); }
  void emit(const std::string& line) const;

  // The start's steps, on the task queue.
  void startPermission(const std::shared_ptr<StartRun>& run);
  void startResolve(const std::shared_ptr<StartRun>& run);
  void startWriter(const std::shared_ptr<StartRun>& run);
  void startStream(const std::shared_ptr<StartRun>& run);
  void startCaptureAnswered(const std::shared_ptr<StartRun>& run, std::optional<platform::capture::CaptureError> e);
  void startSynthetic(const std::shared_ptr<StartRun>& run);
  void startWait(const std::shared_ptr<StartRun>& run);
  void finishStart(const std::shared_ptr<StartRun>& run, StartResult result);
  std::expected<Resolved, ResolveError> resolveTarget();

  std::expected<void, StartError> advance(StartStateMachine::State state, std::optional<std::string> note);
  std::expected<void, StartError> advanceLocked(StartStateMachine::State state, std::optional<std::string> note,
                                                std::optional<uint64_t> atNs);
  StartError fail(const std::string& message);
  StartError failLocked(const std::string& message);

  void startProgressTimerLocked();
  void progressTick();
  void startSyntheticTimerLocked();
  void syntheticTick();
  void cancelTimersLocked();
  GeometryWatch& watchLocked();

  // `displayLost`: the stream ended because the connection to the window server broke.
  void streamStopped(const std::shared_ptr<platform::capture::CaptureStream>& reporting, const std::string& text,
                     bool displayLost);
  void stopAfterStream(uint64_t stopHostNs, std::function<void(CaptureReport)> done);
  void stopReport(uint64_t stopHostNs, std::vector<TakeManifest::VideoSegment> segments,
                  std::function<void(CaptureReport)> done);

  const CaptureSubject subject_;
  const std::string outDir_;
  const ScreenSourceConfig config_;
  const std::function<void(const std::string&)> log_;
  Platform p_;

  // Capture queue only.
  StartStateMachine machine_;
  std::optional<ClockAnchor> provisional_;
  std::optional<ClockAnchor> anchor_;
  std::optional<CaptureTarget> target_;
  std::shared_ptr<platform::capture::CaptureStream> stream_;
  std::optional<platform::capture::StreamConfiguration> streamConfig_;
  std::optional<PixelSize> configuredOutput_;
  std::optional<CapturePixelFormat> pixelFormat_;
  std::optional<std::string> pixelFormatFallback_;
  std::shared_ptr<SegmentedMovieWriter> writer_;
  std::optional<FrameLog> frameLog_;
  FrameCounters counters_;
  std::optional<FirstFrameClock> firstFrame_;
  std::optional<uint64_t> lastWrittenHostNs_;
  bool accepting_ = true;
  std::optional<StopReason> stopReason_;
  std::function<void(std::expected<ClockAnchor, StartError>)> firstFrameWaiter_;
  std::function<void(StopReason)> stopWaiter_;
  tal::base::TaskHandle progressTimer_;
  tal::base::TaskHandle syntheticTimer_;
  std::unique_ptr<SyntheticPattern> synthetic_;
  std::optional<ResolvedArea> area_;
  // Made at the first use; it keeps the transitions and when the target was lost.
  std::unique_ptr<WatchHost> watchHost_;
  std::unique_ptr<GeometryWatch> watch_;
  // Every stream's receiver stays alive as long as the source: a stream holds it only weakly.
  std::vector<std::shared_ptr<StreamDelegate>> delegates_;
};

}  // namespace tal::screen
