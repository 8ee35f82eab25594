#include "platform/privacy/x11_permission_probe.h"

namespace platform::privacy {

bool X11PermissionProbe::preflight(Permission p) const {
  switch (p) {
    case Permission::screenRecording:
    case Permission::inputMonitoring:
      return displayOpen_;
    case Permission::accessibility:
      return accessibilityTrusted_ && accessibilityTrusted_();
  }
  return false;
}

}  // namespace platform::privacy
