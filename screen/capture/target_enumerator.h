#pragma once
// What a take can record: the application windows a user would pick and every display, each as a
// capture target. Windows come from the capture service's shareable content or, without the
// Screen Recording grant, from the window list, and one candidate rule applies to both. Without
// the grant the capture service is never asked: asking would make the system prompt at a moment
// the user did not choose.
//
// Also the conversions the engine uses to describe windows and displays: from the capture
// service's objects and from a window-list record into descriptors, and from descriptors into
// targets.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/capture/capture_service.h"
#include "platform/privacy/permission_probe.h"
#include "platform/windows/window_list.h"
#include "platform/workspace/workspace.h"
#include "screen/capture/screen_geometry.h"

namespace tal::screen {

struct WindowDescriptor {
  uint32_t windowID = 0;
  int32_t pid = 0;                      // 0 when unknown
  std::string app = "?";                // "?" when unknown
  std::optional<std::string> bundleID;  // absent when unknown or not looked up
  std::optional<std::string> title;
  Rect frame;  // global display points
  int64_t layer = 0;
  bool onScreen = false;

  bool operator==(const WindowDescriptor&) const = default;
};

class TargetEnumerator {
 public:
  enum class Backend { screenCaptureKit, windowServer };

  struct Result {
    Backend backend = Backend::windowServer;
    std::vector<CaptureTarget> windows;
    std::vector<CaptureTarget> displays;
    double elapsedMs = 0;
  };

  // What an enumeration reads.
  struct Sources {
    platform::privacy::PermissionProbe& permission;
    platform::capture::CaptureService& capture;
    const platform::windows::WindowList& windows;
    const DisplayServer& displays;
    platform::workspace::Workspace& workspace;
    const tal::base::Clock& clock;
    int32_t ownPid;  // the recording tool's own process: its windows are never listed
  };

  static constexpr double minimumSidePoints = 40.0;
  // System components whose windows are never candidates; whole texts, case-sensitive.
  static constexpr std::array<std::string_view, 8> excludedBundleIDs{
      "com.apple.dock",           "com.apple.WindowManager",     "com.apple.controlcenter",
      "com.apple.systemuiserver", "com.apple.wallpaper.agent",   "com.apple.notificationcenterui",
      "com.apple.Spotlight",      "com.apple.TextInputMenuAgent"};
  // The same components by owner name, for windows whose bundle id is unknown.
  static constexpr std::array<std::string_view, 9> excludedOwnerNames{
      "Window Server",       "Dock",      "Wallpaper", "WindowManager", "Control Center", "SystemUIServer",
      "Notification Center", "Spotlight", "Menubar"};

  explicit TargetEnumerator(const Sources& sources) : s_(sources) {}

  // Fails only with the capture service's own error; never falls back to the window list then.
  std::expected<Result, platform::capture::CaptureError> enumerate() const;

  static bool isCandidate(const WindowDescriptor& w, int32_t ownPid);
  // The candidates as window targets, in the given order. `server` names the main display for a
  // window when the display list is empty.
  static std::vector<CaptureTarget> targets(std::span<const WindowDescriptor> windows,
                                            std::span<const DisplayDescriptor> displays, int32_t ownPid,
                                            const DisplayServer& server);
  static CaptureTarget target(const WindowDescriptor& w, std::span<const DisplayDescriptor> displays,
                              const DisplayServer& server);
  static CaptureTarget target(const DisplayDescriptor& d);
  static WindowDescriptor descriptor(const platform::capture::Window& w);
  static DisplayDescriptor descriptor(const platform::capture::Display& d, const DisplayServer& server);
  // The display holding the rectangle's centre, else the one it overlaps most (the earlier on a tie,
  // the first when it overlaps none); nothing only for an empty list.
  static std::optional<DisplayDescriptor> display(const Rect& rect, std::span<const DisplayDescriptor> displays);

 private:
  Sources s_;
};

std::string_view rawValue(TargetEnumerator::Backend b);  // "screenCaptureKit", "windowServer"

namespace WindowServer {
// The descriptor of one window-list record; nothing without a number, owner process or bounds.
// Given a workspace (to resolve bundle ids), the bundle id is that of the owner's running
// application; without one it is absent.
std::optional<WindowDescriptor> descriptor(const platform::windows::Record& record,
                                           platform::workspace::Workspace* resolveBundleIDs);
// The on-screen windows without desktop elements, front to back, bundle ids looked up.
std::vector<WindowDescriptor> onScreenWindows(const platform::windows::WindowList& list,
                                              platform::workspace::Workspace& workspace);
// That window, on screen or not, without a bundle id; process id 0 when its record names no owner.
std::optional<WindowDescriptor> window(const platform::windows::WindowList& list, uint32_t windowID);
}  // namespace WindowServer

}  // namespace tal::screen
