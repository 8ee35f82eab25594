#pragma once
// The two privacy grants the recording engine needs: Screen Recording (to capture) and
// Accessibility (for the pointer and accessibility layers). Reading never prompts; only the two
// request operations may make the system ask the user.

#include <optional>
#include <string_view>

#include "platform/privacy/permission_probe.h"

namespace tal::screen {

class ScreenPermission {
 public:
  enum class State { granted, notGranted };

  struct Report {
    State screenRecording = State::notGranted;
    State accessibility = State::notGranted;
    bool operator==(const Report&) const = default;
  };

  explicit ScreenPermission(platform::privacy::PermissionProbe& probe) : probe_(probe) {}

  State screenRecording() const;
  State accessibility() const;
  // Screen Recording first.
  Report report() const;
  bool requestScreenRecording();
  bool requestAccessibility();

 private:
  platform::privacy::PermissionProbe& probe_;
};

std::string_view rawValue(ScreenPermission::State s);  // "granted", "not-granted"
std::optional<ScreenPermission::State> screenPermissionState(std::string_view raw);

}  // namespace tal::screen
