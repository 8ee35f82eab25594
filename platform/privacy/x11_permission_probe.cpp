#include "platform/privacy/x11_permission_probe.h"

#include <X11/Xlib.h>

#include "platform/x11/x11_support.h"

namespace platform::privacy {

bool X11PermissionProbe::preflight(Permission p) const {
  if (p == Permission::accessibility) return accessibilityTrusted_ && accessibilityTrusted_();
  if (p != Permission::screenRecording) return false;
  const auto d = x11::openDisplay(displayName_.c_str());
  if (!d) return false;
  x11::closeDisplay(*d);
  return true;
}

}  // namespace platform::privacy
