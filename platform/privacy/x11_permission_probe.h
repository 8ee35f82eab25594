#pragma once
// The privacy grants on an X11 desktop. X asks no consent to read the screen, so Screen Recording
// is held exactly when the display opens, and a request shows nothing and answers the same. The
// other grants belong to layers this probe does not ask: they read not granted.

#include <string>

#include "platform/privacy/permission_probe.h"

namespace platform::privacy {

class X11PermissionProbe final : public PermissionProbe {
 public:
  // The named display; empty: $DISPLAY.
  explicit X11PermissionProbe(std::string displayName = {}) : displayName_(std::move(displayName)) {}

  bool preflight(Permission p) const override;
  bool request(Permission p) override { return preflight(p); }

 private:
  const std::string displayName_;
};

}  // namespace platform::privacy
