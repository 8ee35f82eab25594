#include "screen/capture/window_geometry.h"

#include <cmath>

#include "screen/pointer/ax_occlusion.h"

namespace tal::screen {

namespace pw = platform::windows;

namespace {

std::optional<Rect> boundsOf(const pw::Record& record) {
  const auto* bounds = pw::recordAt(record, pw::kWindowBounds);
  if (!bounds) return std::nullopt;
  const auto b = pw::rectangle(*bounds);
  if (!b) return std::nullopt;
  return Rect{b->x, b->y, b->width, b->height};
}

std::optional<TargetGeometry::WindowEntry> firstWithNumber(const std::optional<std::vector<pw::Record>>& records,
                                                           uint32_t windowID) {
  if (!records) return std::nullopt;
  for (const auto& r : *records) {
    auto e = TargetGeometry::entry(r);
    if (e && e->windowID == windowID) return e;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TargetGeometry::WindowEntry> TargetGeometry::entry(const pw::Record& record) {
  const auto number = pw::uint32At(record, pw::kWindowNumber);
  const auto bounds = boundsOf(record);
  if (!number || !bounds) return std::nullopt;
  WindowEntry e;
  e.windowID = *number;
  e.pid = pw::int32At(record, pw::kWindowOwnerPID).value_or(0);
  e.owner = pw::textAt(record, pw::kWindowOwnerName).value_or("");
  e.name = pw::textAt(record, pw::kWindowName);
  e.layer = pw::int64At(record, pw::kWindowLayer).value_or(0);
  e.alpha = pw::numberAt(record, pw::kWindowAlpha).value_or(1.0);
  e.bounds = *bounds;
  e.onScreen = pw::booleanAt(record, pw::kWindowIsOnscreen).value_or(false);
  return e;
}

std::vector<TargetGeometry::WindowEntry> TargetGeometry::onScreenWindows(const pw::WindowList& list) {
  std::vector<WindowEntry> out;
  const auto records = list.list(pw::ListOptions{pw::Scope::onScreen, true});
  if (!records) return out;
  out.reserve(records->size());
  for (const auto& r : *records) {
    if (auto e = entry(r)) out.push_back(std::move(*e));
  }
  return out;
}

std::optional<TargetGeometry::WindowEntry> TargetGeometry::window(const pw::WindowList& list, uint32_t windowID) {
  return firstWithNumber(list.window(windowID), windowID);
}

bool TargetGeometry::contains(const Rect& rect, Point p) {
  return rect.contains(p);
}

std::optional<TargetGeometry::WindowEntry> TargetGeometry::topWindow(Point p, std::span<const WindowEntry> windows,
                                                                     std::optional<uint32_t> including) {
  for (const auto& w : windows) {
    if (!contains(w.bounds, p)) continue;
    if (including && w.windowID == *including) return w;
    if (w.layer >= 0 && w.layer <= 19 && w.alpha > 0.01) return w;
  }
  return std::nullopt;
}

bool TargetGeometry::pointerVisible(Point p, const CaptureTarget& target, std::span<const WindowEntry> windows) {
  if (!contains(target.frame, p)) return false;
  if (target.kind == CaptureTarget::Kind::area) return true;
  const auto top = topWindow(p, windows, target.windowID);
  if (!top) return false;
  return !target.windowID || top->windowID == *target.windowID;
}

TargetGeometry::IntPoint TargetGeometry::targetRelative(Point p, const Rect& frame) {
  return IntPoint{std::llround(p.x - frame.minX()), std::llround(p.y - frame.minY())};
}

bool TargetGeometry::overExcludedWindow(Point p, std::span<const WindowEntry> windows,
                                        const std::function<bool(int32_t)>& isExcluded) {
  return AXOcclusion::cover(p, windows, isExcluded).covered;
}

std::optional<CaptureTarget> TargetGeometry::resolve(const pw::WindowList& list, const DisplayServer& displays,
                                                     platform::workspace::Workspace& workspace, uint32_t windowID,
                                                     const FallbackTitle& fallbackTitle) {
  const auto e = window(list, windowID);
  if (!e) return std::nullopt;
  CaptureTarget t;
  t.kind = CaptureTarget::Kind::window;
  t.windowID = windowID;
  t.displayID = display(displays, e->bounds);
  t.backingScale = backingScale(displays, t.displayID);
  t.pid = e->pid;
  t.app = e->owner;
  if (const auto app = workspace.runningApplication(e->pid); app && !app->terminated) {
    t.bundleID = app->bundleIdentifier;
  }
  if (e->name && !e->name->empty()) {
    t.title = *e->name;
  } else if (fallbackTitle) {
    t.title = fallbackTitle(e->pid, e->bounds).value_or("");
  }
  t.frame = e->bounds;
  return t;
}

CaptureTarget TargetGeometry::updated(const DisplayServer& displays, const CaptureTarget& target, const Rect& bounds) {
  CaptureTarget t = target;
  t.frame = bounds;
  t.displayID = display(displays, bounds);
  t.backingScale = backingScale(displays, t.displayID);
  return t;
}

GeometrySnapshot GeometrySnapshot::from(const CaptureTarget& target) {
  const Rect& f = target.frame;
  return GeometrySnapshot{std::llround(f.w()), std::llround(f.h()),    target.backingScale,
                          target.displayID,    std::llround(f.minX()), std::llround(f.minY())};
}

std::optional<std::string_view> GeometrySnapshot::transitionReason(const GeometrySnapshot& previous) const {
  if (displayID != previous.displayID || backingScale != previous.backingScale) {
    return TransitionReason::displayChange;
  }
  if (width != previous.width || height != previous.height) return TransitionReason::resize;
  if (originX != previous.originX || originY != previous.originY) return TransitionReason::move;
  return std::nullopt;
}

std::optional<std::string_view> TransitionEmitter::observe(const GeometrySnapshot& snapshot, uint64_t nowNs,
                                                           bool fromVideo) {
  const auto reason = snapshot.transitionReason(last_);
  if (!reason) return std::nullopt;
  if (*reason != TransitionReason::move) {
    last_ = snapshot;
    return reason;
  }
  if (fromVideo && lastMoveNs_ != 0 && nowNs > lastMoveNs_ && nowNs - lastMoveNs_ < videoMoveMinIntervalNs) {
    return std::nullopt;
  }
  last_ = snapshot;
  lastMoveNs_ = nowNs;
  return reason;
}

}  // namespace tal::screen
