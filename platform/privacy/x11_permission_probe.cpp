#include "platform/privacy/x11_permission_probe.h"

#include <X11/Xlib.h>

namespace platform::privacy {

bool X11PermissionProbe::preflight(Permission p) const {
  if (p == Permission::accessibility) return accessibilityTrusted_ && accessibilityTrusted_();
  if (p != Permission::screenRecording) return false;
  ::Display* d = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}

}  // namespace platform::privacy
