#include "platform/capture/x11_capture_service.h"

#include <map>

#include "platform/display/x11_display_server.h"
#include "platform/windows/x11_window_list.h"
#include "platform/workspace/x11_workspace.h"

namespace platform::capture {

struct X11CaptureService::Owned {
  std::unique_ptr<windows::X11WindowList> windows;
  std::unique_ptr<display::X11DisplayServer> displays;
  std::unique_ptr<workspace::X11Workspace> workspace;
};

std::unique_ptr<X11CaptureService> X11CaptureService::open(const char* displayName) {
  auto owned = std::make_unique<Owned>();
  owned->windows = windows::X11WindowList::open(displayName);
  owned->displays = display::X11DisplayServer::open(displayName);
  owned->workspace = workspace::X11Workspace::open(displayName);
  if (!owned->windows || !owned->displays || !owned->workspace) return nullptr;
  auto service = std::make_unique<X11CaptureService>(*owned->windows, *owned->displays, *owned->workspace);
  service->owned_ = std::move(owned);
  return service;
}

X11CaptureService::X11CaptureService(const windows::WindowList& windows, const display::DisplayServer& displays,
                                     workspace::Workspace& workspace)
    : windows_(windows), displays_(displays), workspace_(workspace) {}

X11CaptureService::~X11CaptureService() = default;

std::expected<ShareableContent, CaptureError> X11CaptureService::shareableContent(const ContentQuery& query) {
  const auto records = windows_.list(windows::ListOptions{
      query.onScreenWindowsOnly ? windows::Scope::onScreen : windows::Scope::all, query.excludeDesktopWindows});
  if (!records) {
    return std::unexpected(
        CaptureError{"The window list could not be read.", kCaptureErrorDomain, kErrorWindowListUnreadable});
  }
  ShareableContent content;
  // One look-up per process: several windows usually share one.
  std::map<int32_t, std::optional<RunningApplication>> apps;
  for (const auto& r : *records) {
    const auto number = windows::uint32At(r, windows::kWindowNumber);
    const auto* boundsRecord = windows::recordAt(r, windows::kWindowBounds);
    const auto bounds = boundsRecord ? windows::rectangle(*boundsRecord) : std::nullopt;
    if (!number || !bounds) continue;
    Window w;
    w.windowID = *number;
    w.frame = *bounds;
    w.title = windows::textAt(r, windows::kWindowName);
    w.windowLayer = windows::int64At(r, windows::kWindowLayer).value_or(0);
    w.onScreen = windows::booleanAt(r, windows::kWindowIsOnscreen).value_or(false);
    if (const auto pid = windows::int32At(r, windows::kWindowOwnerPID)) {
      auto [it, fresh] = apps.try_emplace(*pid);
      if (fresh) {
        const auto running = workspace_.runningApplication(*pid);
        if (running && !running->terminated) {
          it->second = RunningApplication{
              *pid, running->bundleIdentifier,
              running->localizedName.value_or(windows::textAt(r, windows::kWindowOwnerName).value_or(""))};
        } else {
          // A process with windows but none the window manager manages (menus, tooltips).
          it->second =
              RunningApplication{*pid, std::nullopt, windows::textAt(r, windows::kWindowOwnerName).value_or("")};
        }
        content.applications.push_back(*it->second);
      }
      w.owningApplication = it->second;
    }
    content.windows.push_back(std::move(w));
  }
  if (const auto ids = displays_.activeDisplayList()) {
    for (const auto id : *ids) {
      const auto mode = displays_.currentMode(id);
      content.displays.push_back(
          Display{id, displays_.displayBounds(id), mode ? mode->width : 0, mode ? mode->height : 0});
    }
  }
  return content;
}

}  // namespace platform::capture
