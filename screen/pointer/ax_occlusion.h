#pragma once
// Which window covers a point while a take records: the recording tool's own windows (the camera
// bubble above all) and windows of excluded applications may sit on top of the target, and what
// lies under them must not be attributed to them.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "screen/capture/take_model.h"
#include "screen/capture/window_geometry.h"

namespace tal::screen::AXOcclusion {

// The value of a pointer row's "occluded_by".
inline constexpr std::string_view marker = "talvane";

// Whether an application-scoped hit test at a point under another process's window answers from
// the application beneath. Not established (the probe tells, per machine), so nothing.
inline constexpr std::optional<bool> appScopedHitTestSeesThrough = std::nullopt;

// What a covered point gets: no hit, or a hit test scoped to the target application.
enum class OccludedHit { none, appScoped };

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

// Whether the cover hides the target at the point: over a display or area target whenever the
// point is covered inside its frame; over a window target only when the covered point lies on the
// target window itself.
bool occludesTarget(const Cover& cover, const CaptureTarget& target, Point p);

// appScoped only when an application-scoped hit is known to see through.
OccludedHit hitPolicy(std::optional<bool> seesThrough);

}  // namespace tal::screen::AXOcclusion
