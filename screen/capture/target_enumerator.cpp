#include "screen/capture/target_enumerator.h"

#include <algorithm>
#include <map>

#include "screen/capture/screen_permission.h"

namespace tal::screen {

namespace pw = platform::windows;

namespace {

Rect toRect(const platform::display::Bounds& b) {
  return Rect{b.x, b.y, b.width, b.height};
}

template <size_t N>
bool listed(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

std::optional<std::string> bundleIDOf(platform::workspace::Workspace& workspace, int32_t pid) {
  const auto app = workspace.runningApplication(pid);
  if (!app || app->terminated) return std::nullopt;
  return app->bundleIdentifier;
}

double overlapArea(const Rect& a, const Rect& b) {
  const auto i = a.intersection(b);
  return i ? i->w() * i->h() : 0;
}

}  // namespace

std::string_view rawValue(TargetEnumerator::Backend b) {
  return b == TargetEnumerator::Backend::screenCaptureKit ? "screenCaptureKit" : "windowServer";
}

bool TargetEnumerator::isCandidate(const WindowDescriptor& w, int32_t ownPid) {
  return w.onScreen && w.layer == 0 && w.pid != ownPid && w.frame.w() >= minimumSidePoints &&
         w.frame.h() >= minimumSidePoints && !(w.bundleID && listed(excludedBundleIDs, *w.bundleID)) &&
         !listed(excludedOwnerNames, w.app);
}

std::optional<DisplayDescriptor> TargetEnumerator::display(const Rect& rect,
                                                           std::span<const DisplayDescriptor> displays) {
  const Point centre{rect.midX(), rect.midY()};
  for (const auto& d : displays) {
    if (d.frame.contains(centre)) return d;
  }
  if (displays.empty()) return std::nullopt;
  const DisplayDescriptor* best = &displays.front();
  double bestArea = overlapArea(best->frame, rect);
  for (const auto& d : displays.subspan(1)) {
    const double area = overlapArea(d.frame, rect);
    if (area > bestArea) {
      best = &d;
      bestArea = area;
    }
  }
  return *best;
}

CaptureTarget TargetEnumerator::target(const WindowDescriptor& w, std::span<const DisplayDescriptor> displays,
                                       const DisplayServer& server) {
  CaptureTarget t;
  t.kind = CaptureTarget::Kind::window;
  t.windowID = w.windowID;
  if (const auto d = display(w.frame, displays)) {
    t.displayID = d->displayID;
    t.backingScale = d->backingScale;
  } else {
    t.displayID = server.mainDisplayID();
    t.backingScale = DisplayScale::backingScale(server, t.displayID);
  }
  t.pid = w.pid;
  t.app = w.app;
  t.bundleID = w.bundleID;
  t.title = w.title.value_or("");
  t.frame = w.frame;
  return t;
}

CaptureTarget TargetEnumerator::target(const DisplayDescriptor& d) {
  CaptureTarget t;
  t.kind = CaptureTarget::Kind::display;
  t.displayID = d.displayID;
  t.pid = 0;
  t.title = "Display " + std::to_string(d.displayID);
  t.frame = d.frame;
  t.backingScale = d.backingScale;
  return t;
}

std::vector<CaptureTarget> TargetEnumerator::targets(std::span<const WindowDescriptor> windows,
                                                     std::span<const DisplayDescriptor> displays, int32_t ownPid,
                                                     const DisplayServer& server) {
  std::vector<CaptureTarget> out;
  for (const auto& w : windows) {
    if (isCandidate(w, ownPid)) out.push_back(target(w, displays, server));
  }
  return out;
}

WindowDescriptor TargetEnumerator::descriptor(const platform::capture::Window& w) {
  WindowDescriptor d;
  d.windowID = w.windowID;
  if (const auto& app = w.owningApplication) {
    d.pid = app->processID;
    d.app = app->applicationName;
    d.bundleID = app->bundleIdentifier;
  }
  d.title = w.title;
  d.frame = toRect(w.frame);
  d.layer = w.windowLayer;
  d.onScreen = w.onScreen;
  return d;
}

DisplayDescriptor TargetEnumerator::descriptor(const platform::capture::Display& d, const DisplayServer& server) {
  return DisplayDescriptor{d.displayID, toRect(d.frame), DisplayScale::backingScale(server, d.displayID)};
}

std::expected<TargetEnumerator::Result, platform::capture::CaptureError> TargetEnumerator::enumerate() const {
  const int64_t start = s_.clock.monotonicNanos();
  Result result;
  std::vector<DisplayDescriptor> displays;
  std::vector<WindowDescriptor> windows;
  if (ScreenPermission(s_.permission).screenRecording() == ScreenPermission::State::granted) {
    const auto content = s_.capture.shareableContent(
        platform::capture::ContentQuery{.excludeDesktopWindows = true, .onScreenWindowsOnly = true});
    if (!content) return std::unexpected(content.error());
    for (const auto& d : content->displays) displays.push_back(descriptor(d, s_.displays));
    for (const auto& w : content->windows) windows.push_back(descriptor(w));
    result.backend = Backend::screenCaptureKit;
  } else {
    displays = WindowServer::activeDisplays(s_.displays);
    windows = WindowServer::onScreenWindows(s_.windows, s_.workspace);
    result.backend = Backend::windowServer;
  }
  result.windows = targets(windows, displays, s_.ownPid, s_.displays);
  for (const auto& d : displays) result.displays.push_back(target(d));
  result.elapsedMs = static_cast<double>(s_.clock.monotonicNanos() - start) / 1e6;
  return result;
}

std::optional<WindowDescriptor> WindowServer::descriptor(const pw::Record& record,
                                                         platform::workspace::Workspace* resolveBundleIDs) {
  const auto number = pw::uint32At(record, pw::kWindowNumber);
  const auto pid = pw::int32At(record, pw::kWindowOwnerPID);
  const auto* boundsRecord = pw::recordAt(record, pw::kWindowBounds);
  const auto bounds = boundsRecord ? pw::rectangle(*boundsRecord) : std::nullopt;
  if (!number || !pid || !bounds) return std::nullopt;
  WindowDescriptor d;
  d.windowID = *number;
  d.pid = *pid;
  d.app = pw::textAt(record, pw::kWindowOwnerName).value_or("?");
  d.title = pw::textAt(record, pw::kWindowName);
  d.frame = toRect(*bounds);
  d.layer = pw::int64At(record, pw::kWindowLayer).value_or(0);
  d.onScreen = pw::booleanAt(record, pw::kWindowIsOnscreen).value_or(false);
  if (resolveBundleIDs) d.bundleID = bundleIDOf(*resolveBundleIDs, *pid);
  return d;
}

std::vector<WindowDescriptor> WindowServer::onScreenWindows(const pw::WindowList& list,
                                                            platform::workspace::Workspace& workspace) {
  std::vector<WindowDescriptor> out;
  const auto records = list.list(pw::ListOptions{pw::Scope::onScreen, true});
  if (!records) return out;
  // One look-up per process: several windows usually share one.
  std::map<int32_t, std::optional<std::string>> bundleIDs;
  for (const auto& r : *records) {
    auto d = descriptor(r, nullptr);
    if (!d) continue;
    auto [it, fresh] = bundleIDs.try_emplace(d->pid);
    if (fresh) it->second = bundleIDOf(workspace, d->pid);
    d->bundleID = it->second;
    out.push_back(std::move(*d));
  }
  return out;
}

std::optional<WindowDescriptor> WindowServer::window(const pw::WindowList& list, uint32_t windowID) {
  auto records = list.window(windowID);
  if (!records) return std::nullopt;
  for (auto& r : *records) {
    // A window whose owner is not told (on X11, one without _NET_WM_PID) still exists: owner unknown.
    r.try_emplace(std::string(pw::kWindowOwnerPID), 0);
    auto d = descriptor(r, nullptr);
    if (d && d->windowID == windowID) return d;
  }
  return std::nullopt;
}

}  // namespace tal::screen
