#include "platform/camera/camera_system.h"

namespace platform::camera {

std::string_view rawValue(CameraAuthorization a) {
  switch (a) {
    case CameraAuthorization::granted:
      return "granted";
    case CameraAuthorization::notDetermined:
      return "not-determined";
    case CameraAuthorization::denied:
      return "denied";
    case CameraAuthorization::restricted:
      return "restricted";
  }
  return "denied";
}

}  // namespace platform::camera
