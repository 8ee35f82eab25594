#pragma once
// The rows of the pointer layer: one per pointer sample, per button event and per target
// transition; the dwell and speed every visible row carries; and the cache that lets a sample
// reuse the previous accessibility hit instead of asking again. Pure values: the side channel
// decides when a row is written and supplies what goes in it.

#include <cstdint>
#include <optional>
#include <string>

#include "screen/capture/geometry.h"
#include "screen/capture/window_geometry.h"
#include "screen/layers/ojson.h"

namespace tal::screen {

namespace PointerRows {

struct Button {
  std::string button;  // "left", "right" or "other"
  std::string phase;   // "down" or "up"

  OJSON json() const;
  bool operator==(const Button&) const = default;
};

// A sample over the target. "ax_ref", "btn" and "cursor" are null when absent; "drag" and
// "occluded_by" are left out rather than written false or null.
OJSON visible(const std::string& tUTC, int64_t tMs, int64_t x, int64_t y, int64_t screenX, int64_t screenY,
              int64_t dwellMs, int64_t v, const std::optional<std::string>& axRef, const std::optional<Button>& btn,
              const std::optional<std::string>& cursor, bool drag, const std::optional<std::string>& occludedBy);
// A sample where the pointer cannot be seen over the target.
OJSON hidden(const std::string& tUTC, int64_t tMs, const std::optional<Button>& btn, bool drag);
// The target's new geometry and why it changed.
OJSON transition(const std::string& tUTC, int64_t tMs, const GeometrySnapshot& geometry, const std::string& reason);

// Whether the left button is among the pressed ones.
bool isDrag(int64_t pressedButtons);

}  // namespace PointerRows

// How long the pointer has stayed put and how fast it moves.
class PointerKinematics {
 public:
  // Points the pointer may wander from where a dwell began and still dwell.
  static constexpr double dwellRadius = 3;

  struct Motion {
    int64_t dwellMs = 0;
    int64_t v = 0;  // points per second since the previous sample
    uint64_t dwellStartNs = 0;
    bool operator==(const Motion&) const = default;
  };

  // The motion of a sample at that time and place, leaving the state as it is.
  Motion peek(uint64_t ns, Point p) const;
  // The same, then takes the sample in: a dwell is measured from where it began, so slow drift
  // beyond the radius from that point starts a new one.
  Motion sample(uint64_t ns, Point p);

 private:
  std::optional<Point> anchorPoint_;
  uint64_t anchorStartNs_ = 0;
  std::optional<uint64_t> lastNs_;
  std::optional<Point> lastPoint_;
};

// The last real hit test, reusable for a sample at nearly the same point and time over an
// unchanged target frame.
class HitReuse {
 public:
  static constexpr uint64_t maxAgeNs = 500'000'000;

  bool reusable(Point p, const Rect& frame, uint64_t ns) const;
  void record(Point p, const Rect& frame, uint64_t ns);
  void invalidate() { last_.reset(); }

 private:
  struct Last {
    Point point;
    Rect frame;
    uint64_t ns = 0;
  };
  std::optional<Last> last_;
};

}  // namespace tal::screen
