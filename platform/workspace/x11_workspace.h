#pragma once
// The workspace on an X11 desktop through the window manager's EWMH hints: the active window
// (_NET_ACTIVE_WINDOW) names the frontmost application, its _NET_WM_PID the process, and its
// WM_CLASS class stands in for a bundle identifier. Activation asks the window manager with a
// _NET_ACTIVE_WINDOW client message; without an EWMH window manager nothing can honour it, so
// the request counts as refused.

#include <memory>
#include <string>

#include "platform/workspace/workspace.h"

namespace platform::workspace {

class X11Workspace final : public Workspace {
 public:
  // Connects to the named display (nullptr: $DISPLAY); nothing when no display is reachable.
  static std::unique_ptr<X11Workspace> open(const char* displayName = nullptr);
  ~X11Workspace() override;

  std::optional<RunningApplication> frontmostApplication() override;
  std::optional<RunningApplication> runningApplication(int32_t pid) override;
  // Client windows whose class is the identifier, one application per _NET_WM_PID.
  std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) override;
  bool activateFromApplication(int32_t pid, const RunningApplication& source) override;
  bool activate(int32_t pid) override;

 private:
  struct Impl;
  explicit X11Workspace(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::workspace
