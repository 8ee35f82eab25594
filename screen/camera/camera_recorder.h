#pragma once
// The take's camera side channel "camera": one camera recorded into camera.mov with a line per
// written frame in camera-frames.jsonl, and the camera-layout layer saying where the bubble sits
// and when the camera was lost. A camera problem is recorded, reported and never stops the take.
//
// Everything runs on the recorder's own serial queue; the source, the watchdog and the access
// completion reach it only through weak references.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/executor.h"
#include "platform/camera/camera_system.h"
#include "screen/camera/camera_layout.h"
#include "screen/camera/camera_movie_writer.h"
#include "screen/camera/camera_rect.h"
#include "screen/camera/camera_sink.h"
#include "screen/camera/camera_summary.h"
#include "screen/capture/frame_log.h"
#include "screen/capture/side_channel.h"
#include "screen/layers/layer_file.h"

namespace tal::screen {

class CameraRecorder final : public SideChannel, public std::enable_shared_from_this<CameraRecorder> {
 public:
  struct Request {
    std::string device = "default";  // or a camera's unique ID
    CameraRect initial = CameraRect::initial();
    std::string shape = "circle";  // one of shapes(); only written into the layer's header
    bool mirrorPreview = false;    // only written into the layer's header
  };
  using State = CameraRecorderState;
  using SinkFactory = std::function<std::expected<std::unique_ptr<CameraSink>, CameraWriterError>(const std::string&)>;

  struct Counts {
    int64_t frames = 0;
    int64_t thinned = 0;
    int64_t unwritten = 0;
    std::vector<std::string> lost;
    bool operator==(const Counts&) const = default;
  };

  struct Params {
    Request request;
    std::shared_ptr<platform::camera::CameraSystem> system;
    SinkFactory makeSink;
    std::function<void(const State&)> onState;  // called on the recorder's queue
    std::string takeID;
    std::string conversationID = std::string(LayerEnvelope::unboundConversation);
    std::optional<std::string> recordingRef;
    std::optional<double> watchdogInterval = 0.5;  // seconds; none: no watchdog
    std::shared_ptr<base::SerialQueue> queue;      // none: its own thread "lab.talvane.screen.camera"
    std::function<uint64_t()> hostNow;             // none: the host clock
    std::function<UtcTime()> wallNow;              // for the layer id; none: the system clock
  };

  static constexpr std::string_view framesFileName = "camera-frames.jsonl";
  static constexpr uint64_t kThinningGapNs = 30'000'000;
  static constexpr uint64_t kNoFramesLimitNs = 5'000'000'000;
  static constexpr uint64_t kStallLimitNs = 2'000'000'000;
  static constexpr uint64_t kWriterStallLimitNs = 2'000'000'000;
  static const std::set<std::string, std::less<>>& shapes() { return CameraLayout::shapes(); }

  static std::shared_ptr<CameraRecorder> make(Params params);
  // The capture command's recorder: cameras on V4L2, camera.mov through FFmpeg, a 0.5 s watchdog.
  static std::shared_ptr<CameraRecorder> make(Request request, std::string takeID,
                                              std::function<void(const State&)> onState);
  ~CameraRecorder() override;

  std::string_view name() const override { return "camera"; }
  std::expected<void, SideChannelError> start(const CaptureTarget& target, const std::string& outDir,
                                              const ClockAnchor& anchor) override;
  void targetDidChange(const CaptureTarget&, uint64_t) override {}
  std::expected<void, SideChannelError> stop() override;

  // A new desired placement as of `atHostNs`; returns at once.
  void layout(CameraRect rect, uint64_t atHostNs);

  std::optional<CameraSummary> summary();
  Counts counts();
  std::optional<std::string> layerDir();
  const Request& request() const { return params_.request; }

 private:
  explicit CameraRecorder(Params params);

  uint64_t now() const { return params_.hostNow(); }
  void authorize();
  void openCamera();
  void handle(platform::camera::CameraSourceEvent event);
  void handleFrame(const platform::camera::CameraFrame& frame);
  void tick(uint64_t nowNs);
  void armWatchdog();
  void lose(uint64_t atNs, const std::string& reason);
  void writeRow(const CameraRect& rect, uint64_t atNs);
  void report(State state);
  std::optional<platform::camera::CameraDeviceInfo> sourceDevice() const;

  Params params_;
  std::shared_ptr<base::SerialQueue> queue_;

  // Touched only on queue_.
  std::optional<ClockAnchor> anchor_;
  std::optional<CaptureTarget> target_;
  std::optional<std::string> outDir_;
  std::unique_ptr<LayerFile> layer_;
  std::optional<FrameLog> frameLog_;
  std::optional<ClockAnchor> frameAnchor_;
  std::unique_ptr<CameraSink> sink_;
  std::shared_ptr<platform::camera::CameraSource> source_;
  CameraLayoutState placement_;
  base::TaskHandle watchdog_;
  std::optional<uint64_t> runningSinceNs_;
  std::optional<uint64_t> firstFrameNs_;
  std::optional<uint64_t> lastFrameNs_;
  int64_t frames_ = 0;
  int64_t thinned_ = 0;
  int64_t unwritten_ = 0;
  uint64_t startNs_ = 0;
  bool finished_ = false;
  std::optional<CameraSummary> summary_;
  std::vector<std::string> lostReasons_;
  std::optional<uint64_t> failingSinceNs_;
  bool writerFailed_ = false;
};

}  // namespace tal::screen
