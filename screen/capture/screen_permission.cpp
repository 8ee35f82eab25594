#include "screen/capture/screen_permission.h"

namespace tal::screen {

using platform::privacy::Permission;

namespace {
ScreenPermission::State stateOf(bool granted) {
  return granted ? ScreenPermission::State::granted : ScreenPermission::State::notGranted;
}
}  // namespace

ScreenPermission::State ScreenPermission::screenRecording() const {
  return stateOf(probe_.preflight(Permission::screenRecording));
}

ScreenPermission::State ScreenPermission::accessibility() const {
  return stateOf(probe_.preflight(Permission::accessibility));
}

ScreenPermission::Report ScreenPermission::report() const {
  const State screen = screenRecording();
  return Report{screen, accessibility()};
}

bool ScreenPermission::requestScreenRecording() {
  return probe_.request(Permission::screenRecording);
}

bool ScreenPermission::requestAccessibility() {
  return probe_.request(Permission::accessibility);
}

std::string_view rawValue(ScreenPermission::State s) {
  return s == ScreenPermission::State::granted ? "granted" : "not-granted";
}

std::optional<ScreenPermission::State> screenPermissionState(std::string_view raw) {
  if (raw == "granted") return ScreenPermission::State::granted;
  if (raw == "not-granted") return ScreenPermission::State::notGranted;
  return std::nullopt;
}

}  // namespace tal::screen
