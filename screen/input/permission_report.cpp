#include "screen/input/permission_report.h"

namespace tal::screen::PermissionProbe {

OJSON report(bool inputMonitoring, bool camera, bool requestInputMonitoring, CameraAuthorizationReader& cameraSystem,
             platform::keyboard::InputMonitoringAccess& access) {
  if (requestInputMonitoring) access.request();
  const bool withInput = requestInputMonitoring || inputMonitoring || !camera;
  const bool withCamera = camera || (!inputMonitoring && !requestInputMonitoring);
  OJSON::Object members;
  if (withInput) {
    members.emplace_back("inputMonitoring",
                         OJSON::s(platform::keyboard::InputMonitoring::rawValue(access.status())));
  }
  if (withCamera) members.emplace_back("camera", OJSON::s(cameraSystem.authorization()));
  return OJSON::object(std::move(members));
}

}  // namespace tal::screen::PermissionProbe
