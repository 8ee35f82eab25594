#pragma once
// The privacy grants on an X11 desktop. X asks no consent to read the screen, so Screen Recording
// is held exactly when the display opens, and a request shows nothing and answers the same.
// Accessibility is the accessibility layer's answer, when one is given; input monitoring reads not
// granted.

#include <functional>
#include <string>

#include "platform/privacy/permission_probe.h"

namespace platform::privacy {

class X11PermissionProbe final : public PermissionProbe {
 public:
  // The named display; empty: $DISPLAY. `accessibilityTrusted` answers for the accessibility
  // grant; null: not granted.
  explicit X11PermissionProbe(std::string displayName = {}, std::function<bool()> accessibilityTrusted = nullptr)
      : displayName_(std::move(displayName)), accessibilityTrusted_(std::move(accessibilityTrusted)) {}

  bool preflight(Permission p) const override;
  bool request(Permission p) override { return preflight(p); }

 private:
  const std::string displayName_;
  const std::function<bool()> accessibilityTrusted_;
};

}  // namespace platform::privacy
