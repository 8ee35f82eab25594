#pragma once
// The screen source's side of the geometry watch for tests: its target, anchor, area and stream,
// and what the watch asked of it. Touched only on the capture queue.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "screen/capture/geometry_watch.h"

namespace tal::screen::testing {

class FakeWatchHost final : public GeometryWatchHost {
 public:
  bool accepting() const override { return accepting_; }
  std::optional<CaptureTarget> target() const override { return target_; }
  void setTarget(const CaptureTarget& target) override { target_ = target; }
  std::optional<ClockAnchor> anchor() const override { return anchor_; }
  std::optional<ResolvedArea> area() const override { return area_; }
  bool hasStreamConfiguration() const override { return hasStream_; }
  std::optional<PixelSize> configuredOutput() const override { return configured_; }
  void updateStreamOutput(PixelSize size, std::function<void(std::optional<ErrorInfo>)> done) override {
    configured_ = size;
    updates_.push_back(size);
    if (answerAtOnce_) {
      done(std::nullopt);
      return;
    }
    answers_.push_back(std::move(done));
  }
  void requestStopLocked(const StopReason& reason) override { stops_.push_back(reason); }
  void log(const std::string& line) override { logs_.push_back(line); }

  bool accepting_ = true;
  std::optional<CaptureTarget> target_;
  std::optional<ClockAnchor> anchor_;
  std::optional<ResolvedArea> area_;
  bool hasStream_ = true;
  bool answerAtOnce_ = false;  // the stream takes every update at once
  std::optional<PixelSize> configured_;
  std::vector<PixelSize> updates_;
  std::vector<std::function<void(std::optional<ErrorInfo>)>> answers_;
  std::vector<StopReason> stops_;
  std::vector<std::string> logs_;
};

}  // namespace tal::screen::testing
