#pragma once
// Which window covers a point while a take records: the recording tool's own windows (the camera
// bubble above all) and windows of excluded applications may sit on top of the target, and what
// lies under them must not be attributed to them.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "screen/capture/window_geometry.h"

namespace tal::screen::AXOcclusion {

struct Cover {
  // A window of an excluded process lies at the point in front of the first ordinary window below
  // layer 20.
  bool covered = false;
  // The front-most ordinary window below layer 20 at the point.
  std::optional<TargetGeometry::WindowEntry> beneath;

  bool operator==(const Cover&) const = default;
};

// One front-to-back walk that stops at the first ordinary window below layer 20. Windows of a
// negative layer or with alpha 0.01 or less take no part; excluded windows never end the walk.
Cover cover(Point p, std::span<const TargetGeometry::WindowEntry> windows,
            const std::function<bool(int32_t)>& isExcluded);

}  // namespace tal::screen::AXOcclusion
