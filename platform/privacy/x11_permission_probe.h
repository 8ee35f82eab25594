#pragma once
// The grants on an X desktop. X asks no consent to read the screen: the screen-recording grant is
// held whenever the display could be opened, and a request shows nothing and answers the same.
// Accessibility is the accessibility layer's to answer; input monitoring needs no consent on X
// either, so it is held with the display.

#include <functional>

#include "platform/privacy/permission_probe.h"

namespace platform::privacy {

class X11PermissionProbe final : public PermissionProbe {
 public:
  // `accessibilityTrusted` answers for the accessibility grant; null: never granted.
  X11PermissionProbe(bool displayOpen, std::function<bool()> accessibilityTrusted)
      : displayOpen_(displayOpen), accessibilityTrusted_(std::move(accessibilityTrusted)) {}

  bool preflight(Permission p) const override;
  bool request(Permission p) override { return preflight(p); }

 private:
  bool displayOpen_;
  std::function<bool()> accessibilityTrusted_;
};

}  // namespace platform::privacy
