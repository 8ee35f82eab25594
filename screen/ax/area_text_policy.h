#pragma once
// What may be recorded of nodes in an area capture: how much of a region of an application's window
// other applications' windows leave visible, and which nodes may show labels and value and which
// subtrees the snapshot walk enters. For other targets everything is allowed.

#include <cstdint>
#include <optional>
#include <vector>

#include "screen/ax/ax_reader.h"
#include "screen/capture/take_model.h"
#include "screen/capture/window_geometry.h"

namespace tal::screen {

struct AreaOcclusion {
  enum class Visibility { clear, partly, hidden };

  // Keeps, in order, the windows of layer 0 to 19 with alpha above 0.01 (front to back).
  explicit AreaOcclusion(std::vector<TargetGeometry::WindowEntry> windows);
  Visibility visibility(int32_t pid, const Rect& region) const;

  std::vector<TargetGeometry::WindowEntry> windows;
};

namespace AreaTextPolicy {
inline constexpr double windowTitleBarHeight = 28;

struct Decision {
  bool labels = true;
  bool value = true;
  bool walk = true;
  bool operator==(const Decision&) const = default;
};

Decision decision(const AXNodeInfo& node, const CaptureTarget& target, int32_t pid,
                  const AreaOcclusion* occlusion = nullptr);
bool walks(const AXNodeInfo& node, const CaptureTarget& target);
}  // namespace AreaTextPolicy

}  // namespace tal::screen
