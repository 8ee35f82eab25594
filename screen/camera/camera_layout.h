#pragma once
// Which camera-bubble placements become rows of the camera-layout layer, the rows themselves, and
// the layer's header: the placement rule a player follows to turn a row into a rectangle.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "screen/camera/camera_rect.h"
#include "screen/capture/take_model.h"
#include "screen/layers/layer_file.h"
#include "screen/layers/ojson.h"

namespace tal::screen {

// The placement last asked for, whether the camera is lost, and the last row written. Rows are
// written for the start, for each placement that differs from the last row, and at a loss and a
// return; while lost every placement is written hidden.
class CameraLayoutState {
 public:
  explicit CameraLayoutState(CameraRect initial) : desired_(initial) {}

  CameraRect start();
  std::optional<CameraRect> presenter(CameraRect rect);
  std::optional<CameraRect> cameraLost();
  std::optional<CameraRect> cameraReturned();

  const CameraRect& desired() const { return desired_; }
  bool lost() const { return lost_; }
  const std::optional<CameraRect>& lastRow() const { return lastRow_; }

 private:
  CameraRect desired_;
  bool lost_ = false;
  std::optional<CameraRect> lastRow_;
};

namespace CameraLayoutRows {
// {"t_utc","t_ms","x","y","size","visible","reason"}
OJSON row(std::string_view tUTC, int64_t tMs, const CameraRect& rect);
}  // namespace CameraLayoutRows

namespace CameraLayout {
inline constexpr std::string_view kind = "camera-layout";
inline constexpr std::string_view payload = "camera-layout.jsonl";
inline constexpr std::string_view placementNote =
    "x and y place the bubble inside the target inset by a 5% safe margin (0 = left/top, 1 = right/bottom); size is "
    "its share of the target's short side. margin = min(W,H)*0.05; frame = target inset by margin; fit = largest box "
    "of the bubble's aspect inside frame, times size; room = frame.size - fit; bubble = (frame.x + x*room.w, frame.y "
    "+ y*room.h, fit.w, fit.h). visible false with reason camera-lost: the camera stopped delivering; the next row "
    "with reason start is where it came back.";

// The accepted bubble shapes.
const std::set<std::string, std::less<>>& shapes();

// The layer header's content object.
OJSON content(std::string_view shape, bool mirrorPreview, const CaptureTarget& target);

struct EnvelopeInput {
  std::string layerID;  // "clyr_" + UUIDv7
  std::string conversationID;
  CaptureTarget target;
  UtcTime t0UTC;
  std::string takeID;
  std::optional<std::string> recordingRef;
  std::string shape;
  bool mirrorPreview = false;
};
LayerEnvelope envelope(const EnvelopeInput& in);
}  // namespace CameraLayout

}  // namespace tal::screen
