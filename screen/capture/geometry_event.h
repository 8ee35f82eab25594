#pragma once
// What a geometry event of the target carries, and the gate that lets through only events that
// differ from the last one let through by more than rounding.

#include <cstdint>
#include <optional>

#include "screen/capture/geometry.h"
#include "screen/capture/take_model.h"

namespace tal::screen {

struct TargetGeometryEvent {
  CaptureTarget::Kind kind = CaptureTarget::Kind::window;
  Rect frame;
  uint32_t displayID = 0;
  double backingScale = 1.0;
  // A window: the window list's on-screen flag; a display: always; an area: not while its display
  // sleeps.
  bool onScreen = false;

  static TargetGeometryEvent from(const CaptureTarget& target, bool onScreen);
  bool operator==(const TargetGeometryEvent&) const = default;
};

class GeometryEventGate {
 public:
  // Frames whose minimum corner or size move by more than half a point, another display, a scale
  // changed by more than 0.001, another on-screen flag or another kind.
  static bool differs(const TargetGeometryEvent& a, const TargetGeometryEvent& b);

  // Whether to report the event: the first always, later ones when they differ from the last one
  // reported, which a reported event replaces.
  bool observe(const TargetGeometryEvent& event);

  const std::optional<TargetGeometryEvent>& last() const { return last_; }
  // An event reported by a caller that did its own test.
  void store(const TargetGeometryEvent& event) { last_ = event; }
  // Nothing seen: the next event passes whatever came before.
  void reset() { last_.reset(); }

 private:
  std::optional<TargetGeometryEvent> last_;
};

// The fast poll of a window target: its frame and on-screen flag between two geometry polls.
struct WindowFramePoll {
  static constexpr double interval = 0.1;  // seconds

  // The last reported event with the window's new frame and on-screen flag; nothing before a
  // window event was reported.
  static std::optional<TargetGeometryEvent> event(const Rect& frame, bool onScreen,
                                                  const std::optional<TargetGeometryEvent>& last);
};

}  // namespace tal::screen
