#include "screen/camera/camera_devices.h"

namespace tal::screen::CameraDevices {

OJSON listing(platform::camera::CameraSystem& system) {
  const auto defaultID = system.defaultDeviceID();
  OJSON::Array cameras;
  for (const auto& d : system.discoverDevices()) {
    cameras.push_back(OJSON::object({{"unique_id", OJSON::s(d.uniqueID)},
                                     {"name", OJSON::s(d.name)},
                                     {"kind", OJSON::s(d.kind)},
                                     {"default", OJSON::b(defaultID && *defaultID == d.uniqueID)}}));
  }
  return OJSON::object({{"cameras", OJSON::array(std::move(cameras))}});
}

}  // namespace tal::screen::CameraDevices
