#include "screen/pointer/ax_occlusion.h"

namespace tal::screen::AXOcclusion {

Cover cover(Point p, std::span<const TargetGeometry::WindowEntry> windows,
            const std::function<bool(int32_t)>& isExcluded) {
  Cover out;
  for (const auto& w : windows) {
    if (w.layer < 0 || w.alpha <= 0.01 || !w.bounds.contains(p)) continue;
    if (isExcluded && isExcluded(w.pid)) {
      out.covered = true;
      continue;
    }
    if (w.layer < 20) {
      out.beneath = w;
      break;
    }
  }
  return out;
}

bool occludesTarget(const Cover& cover, const CaptureTarget& target, Point p) {
  if (!cover.covered || !target.frame.contains(p)) return false;
  if (!target.windowID) return true;
  return cover.beneath && cover.beneath->windowID == *target.windowID;
}

OccludedHit hitPolicy(std::optional<bool> seesThrough) {
  return seesThrough.value_or(false) ? OccludedHit::appScoped : OccludedHit::none;
}

}  // namespace tal::screen::AXOcclusion
