#include "screen/capture/geometry_event.h"

#include <cmath>

namespace tal::screen {

TargetGeometryEvent TargetGeometryEvent::from(const CaptureTarget& target, bool onScreen) {
  return {target.kind, target.frame, target.displayID, target.backingScale, onScreen};
}

bool GeometryEventGate::differs(const TargetGeometryEvent& a, const TargetGeometryEvent& b) {
  const auto apart = [](double x, double y) { return std::abs(x - y) > 0.5; };
  return apart(a.frame.minX(), b.frame.minX()) || apart(a.frame.minY(), b.frame.minY()) ||
         apart(a.frame.w(), b.frame.w()) || apart(a.frame.h(), b.frame.h()) || a.displayID != b.displayID ||
         std::abs(a.backingScale - b.backingScale) > 0.001 || a.onScreen != b.onScreen || a.kind != b.kind;
}

bool GeometryEventGate::observe(const TargetGeometryEvent& event) {
  if (last_ && !differs(*last_, event)) return false;
  last_ = event;
  return true;
}

std::optional<TargetGeometryEvent> WindowFramePoll::event(const Rect& frame, bool onScreen,
                                                          const std::optional<TargetGeometryEvent>& last) {
  if (!last || last->kind != CaptureTarget::Kind::window) return std::nullopt;
  auto event = *last;
  event.frame = frame;
  event.onScreen = onScreen;
  return event;
}

}  // namespace tal::screen
