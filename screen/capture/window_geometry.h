#pragma once
// The questions the recorders beside a take ask about windows: which windows are on screen and in
// which order, which one is on top at a point, whether the pointer can be seen over the target,
// where a point lies relative to it, whether an excluded window covers a point, which target a
// window id names and what a target looks like after its window moved. Every query reads the
// window list afresh; nothing is kept. Point tests take a list read once, so that a pointer tick
// asks the window server one question, not one per test.
//
// Beside them, GeometrySnapshot and TransitionEmitter turn a stream of target geometries into
// named transitions, with a rate limit for moves noticed from video frames.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/window_list.h"
#include "platform/workspace/workspace.h"
#include "screen/capture/screen_geometry.h"

namespace tal::screen {

namespace TargetGeometry {

// One window of the window list.
struct WindowEntry {
  uint32_t windowID = 0;
  int32_t pid = 0;                  // 0 when the list does not give one
  std::string owner;                // empty when the list does not give one
  std::optional<std::string> name;  // the title; withheld without the Screen Recording grant
  int64_t layer = 0;                // 0 for ordinary application windows; higher layers float above
  double alpha = 1.0;
  Rect bounds;  // global display points
  bool onScreen = false;

  bool operator==(const WindowEntry&) const = default;
};

// The entry of one record; nothing without a usable number or bounds.
std::optional<WindowEntry> entry(const platform::windows::Record& record);
// The on-screen windows without desktop elements, front to back; empty when the list is unreadable.
std::vector<WindowEntry> onScreenWindows(const platform::windows::WindowList& list);
// That window, on screen or not.
std::optional<WindowEntry> window(const platform::windows::WindowList& list, uint32_t windowID);

// Minimum edges inside, maximum edges outside.
bool contains(const Rect& rect, Point p);
// The front-most window at the point that is the `including` window or an ordinary visible one
// (layer 0 to 19, alpha above 0.01). `windows` is taken as front to back.
std::optional<WindowEntry> topWindow(Point p, std::span<const WindowEntry> windows,
                                     std::optional<uint32_t> including = std::nullopt);
// Whether a pointer at the point shows in the capture of the target. Over a display target it
// counts only over some ordinary window, not over the bare desktop or a dock alone.
bool pointerVisible(Point p, const CaptureTarget& target, std::span<const WindowEntry> windows);

struct IntPoint {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const IntPoint&) const = default;
};
// The point from the frame's top-left corner, rounded half away from zero.
IntPoint targetRelative(Point p, const Rect& frame);

// Whether a window of a process that `isExcluded` marks lies at the point in front of the first
// ordinary window there.
bool overExcludedWindow(Point p, std::span<const WindowEntry> windows, const std::function<bool(int32_t)>& isExcluded);

// A title for a window the list gives none for, from its process and bounds.
using FallbackTitle = std::function<std::optional<std::string>(int32_t pid, const Rect& bounds)>;
// The window target of that window; nothing when the window list does not have it.
std::optional<CaptureTarget> resolve(const platform::windows::WindowList& list, const DisplayServer& displays,
                                     platform::workspace::Workspace& workspace, uint32_t windowID,
                                     const FallbackTitle& fallbackTitle = nullptr);
// The target after its window took these bounds: frame, display and scale follow them.
CaptureTarget updated(const DisplayServer& displays, const CaptureTarget& target, const Rect& bounds);

}  // namespace TargetGeometry

namespace TransitionReason {
inline constexpr std::string_view displayChange = "display-change";
inline constexpr std::string_view resize = "resize";
inline constexpr std::string_view move = "move";
}  // namespace TransitionReason

// A target's geometry in whole points.
struct GeometrySnapshot {
  int64_t width = 0;
  int64_t height = 0;
  double backingScale = 1.0;
  uint32_t displayID = 0;
  int64_t originX = 0;
  int64_t originY = 0;

  // Frame width, height and minimum corner rounded half away from zero.
  static GeometrySnapshot from(const CaptureTarget& target);
  // What changed since `previous`, the biggest change named; nothing for no change.
  std::optional<std::string_view> transitionReason(const GeometrySnapshot& previous) const;

  bool operator==(const GeometrySnapshot&) const = default;
};

class TransitionEmitter {
 public:
  // The shortest spacing of two moves noticed from video frames.
  static constexpr uint64_t videoMoveMinIntervalNs = 250'000'000;

  explicit TransitionEmitter(const GeometrySnapshot& initial) : last_(initial) {}

  // The transition to report for a newly seen geometry, if any. Display changes and resizes are
  // always reported; moves from video frames closer than videoMoveMinIntervalNs to the last
  // reported move are dropped, and the next observation is still compared with what was reported.
  std::optional<std::string_view> observe(const GeometrySnapshot& snapshot, uint64_t nowNs, bool fromVideo);

  const GeometrySnapshot& last() const { return last_; }
  uint64_t lastMoveNs() const { return lastMoveNs_; }

 private:
  GeometrySnapshot last_;
  uint64_t lastMoveNs_ = 0;
};

}  // namespace tal::screen
