#pragma once
// The small permission report of the `permissions` command: the Input Monitoring state and the
// camera authorization as one ordered object, "inputMonitoring" before "camera".

#include <string>

#include "platform/keyboard/keyboard.h"
#include "screen/layers/ojson.h"

namespace tal::screen {

// The camera's permission state as the camera layer answers it: "granted", "not-determined",
// "denied" or "restricted".
class CameraAuthorizationReader {
 public:
  virtual ~CameraAuthorizationReader() = default;
  virtual std::string authorization() = 0;
};

namespace PermissionProbe {

// With `requestInputMonitoring` the access is asked to prompt first and its state read right after.
// "inputMonitoring" is in the report unless only the camera is asked for; "camera" when asked for,
// or when nothing is.
OJSON report(bool inputMonitoring, bool camera, bool requestInputMonitoring, CameraAuthorizationReader& cameraSystem,
             platform::keyboard::InputMonitoringAccess& access);

}  // namespace PermissionProbe

}  // namespace tal::screen
