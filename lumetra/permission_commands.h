#pragma once
// `permission` reports the Screen Recording and Accessibility grants and may ask for them or for
// the microphone; `permissions` reports Input Monitoring and the camera as one ordered JSON line
// and asks for nothing but Input Monitoring, and that only when told to.

#include <set>
#include <string>

#include "lumetra/command.h"

namespace platform::audio {
class Microphone;
}
namespace platform::keyboard {
class InputMonitoringAccess;
}
namespace platform::privacy {
class PermissionProbe;
}
namespace tal::screen {
class CameraAuthorizationReader;
}

namespace tal::lumetra {

struct PermissionCommand {
  // "screen_recording", "accessibility", "microphone"
  static const std::set<std::string>& grants();
  // The grants named after the first "--request", or `bare` when it names none.
  static std::expected<std::set<std::string>, UsageError> requested(Arguments args, const std::set<std::string>& bare);
  // `probe` answers Screen Recording and Accessibility; `microphone` is the narration recorder's.
  static Outcome run(Arguments rest, Io& io, platform::privacy::PermissionProbe& probe,
                     platform::audio::Microphone& microphone);
  // On this desktop's live answers.
  static Outcome runLive(Arguments rest, Services& services);
};

struct PermissionsCommand {
  static Outcome run(Arguments rest, Io& io, platform::keyboard::InputMonitoringAccess& inputMonitoring,
                     screen::CameraAuthorizationReader& camera);
  static Outcome runLive(Arguments rest, Services& services);
};

}  // namespace tal::lumetra
