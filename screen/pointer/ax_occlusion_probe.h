#pragma once
// An experiment for one point and one target process: does an application-scoped hit test at a
// point covered by another process's window answer from the target beneath? The evidence comes
// back as one JSON object.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "screen/capture/window_geometry.h"
#include "screen/layers/ojson.h"
#include "screen/pointer/ax_point_hit.h"

namespace tal::screen::AXOcclusionProbe {

enum class Verdict { seesThrough, doesNotSeeThrough, undetermined };
std::string_view rawValue(Verdict v);

// The process of the front-most window above the target's first window at the point; nothing
// when the target is front-most there or not at the point. A floating window exactly the size of
// a display (a full-screen overlay) never counts.
std::optional<int32_t> coveringPID(std::span<const TargetGeometry::WindowEntry> stack, int32_t targetPID, Point p,
                                   std::span<const Rect> displays);

std::pair<Verdict, std::string> verdict(bool trusted, int32_t targetPID, std::optional<int32_t> coveringPID,
                                        const AXPointHit& systemWide, const AXPointHit& app);

OJSON report(int32_t targetPID, Point p, AXPointHitTesting& tester,
             std::span<const TargetGeometry::WindowEntry> stack, std::span<const Rect> displays);

}  // namespace tal::screen::AXOcclusionProbe
