#include "screen/ax/area_text_policy.h"

namespace tal::screen {
namespace {

// An overlap with some extent, or nothing.
std::optional<Rect> overlap(const Rect& a, const Rect& b) {
  auto r = a.intersection(b);
  if (!r || r->w() <= 0 || r->h() <= 0) return std::nullopt;
  return r;
}

}  // namespace

AreaOcclusion::AreaOcclusion(std::vector<TargetGeometry::WindowEntry> all) {
  for (auto& w : all) {
    if (w.layer >= 0 && w.layer <= 19 && w.alpha > 0.01) windows.push_back(std::move(w));
  }
}

AreaOcclusion::Visibility AreaOcclusion::visibility(int32_t pid, const Rect& r) const {
  if (r.w() <= 0 || r.h() <= 0) return Visibility::hidden;
  // The back-most window of the application over the region is the one the region belongs to.
  std::optional<size_t> subject;
  for (size_t i = windows.size(); i-- > 0;) {
    if (windows[i].pid == pid && overlap(windows[i].bounds, r)) {
      subject = i;
      break;
    }
  }
  if (!subject) return Visibility::hidden;
  std::vector<Rect> occluders;
  for (size_t i = 0; i < *subject; ++i) {
    if (windows[i].pid != pid && overlap(windows[i].bounds, r)) occluders.push_back(windows[i].bounds);
  }
  if (occluders.empty()) return Visibility::clear;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      const Point p{r.minX() + r.w() * (i + 0.5) * 0.125, r.minY() + r.h() * (j + 0.5) * 0.125};
      bool covered = false;
      for (const auto& o : occluders) covered = covered || o.contains(p);
      if (!covered) return Visibility::partly;
    }
  }
  return Visibility::hidden;
}

namespace AreaTextPolicy {

Decision decision(const AXNodeInfo& node, const CaptureTarget& target, int32_t pid, const AreaOcclusion* occlusion) {
  if (target.kind != CaptureTarget::Kind::area) return {true, true, true};
  const auto f = node.frame();
  if (!f) return {false, false, true};
  if (!(f->w() > 0) && !(f->h() > 0)) return {false, false, true};
  const Rect& t = target.frame;
  const auto inArea = overlap(*f, t);
  if (!inArea) return {false, false, false};
  std::optional<Rect> labelRegion = inArea;
  if (node.role == "AXWindow") {
    labelRegion = overlap(Rect{f->minX(), f->minY(), f->w(), std::min(f->h(), windowTitleBarHeight)}, t);
  }
  bool labels = labelRegion.has_value();
  const bool contained =
      f->minX() >= t.minX() - 1 && f->minY() >= t.minY() - 1 && f->maxX() <= t.maxX() + 1 && f->maxY() <= t.maxY() + 1;
  bool value = contained;
  if (occlusion) {
    value = contained && occlusion->visibility(pid, *inArea) == AreaOcclusion::Visibility::clear;
    if (labels) labels = occlusion->visibility(pid, *labelRegion) != AreaOcclusion::Visibility::hidden;
  }
  return {labels, value, true};
}

bool walks(const AXNodeInfo& node, const CaptureTarget& target) {
  if (target.kind != CaptureTarget::Kind::area) return true;
  const auto f = node.frame();
  if (!f || (!(f->w() > 0) && !(f->h() > 0))) return true;
  return overlap(*f, target.frame).has_value();
}

}  // namespace AreaTextPolicy
}  // namespace tal::screen
