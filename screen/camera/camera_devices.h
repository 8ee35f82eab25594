#pragma once
// The `devices --cameras` listing: every camera in the system's order, with whether it is the default.

#include "platform/camera/camera_system.h"
#include "screen/layers/ojson.h"

namespace tal::screen::CameraDevices {

// {"cameras":[{"unique_id","name","kind","default"}…]}; the default is asked for first.
OJSON listing(platform::camera::CameraSystem& system);

}  // namespace tal::screen::CameraDevices
