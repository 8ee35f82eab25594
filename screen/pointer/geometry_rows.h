#pragma once
// The rows of the geometry layer: the target's whole frame, display, backing scale and on-screen
// state, written whenever one of them changes by at least a whole point or a real step.

#include <cstdint>
#include <optional>
#include <string>

#include "screen/capture/geometry_event.h"
#include "screen/capture/take_model.h"
#include "screen/layers/ojson.h"

namespace tal::screen {

class GeometryRowGate {
 public:
  // The event to write for the target as it is now, or nothing when it matches the last one
  // written. Frames are taken in whole points (rounded half away from zero), so a row follows any
  // change of at least one point in the rounded frame.
  std::optional<TargetGeometryEvent> observe(const CaptureTarget& target, bool onScreen);
  const GeometryEventGate& gate() const { return gate_; }

 private:
  GeometryEventGate gate_;
};

namespace GeometryRows {
// {"t_utc", "t_ms", "frame" {"x", "y", "w", "h"}, "display_id", "backing_scale", "on_screen"}; the
// kind is not written.
OJSON row(const std::string& tUTC, int64_t tMs, const TargetGeometryEvent& event);
}  // namespace GeometryRows

}  // namespace tal::screen
