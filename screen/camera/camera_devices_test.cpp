#include "screen/camera/camera_devices.h"

#include <gtest/gtest.h>

#include "platform/camera/sim_camera_system.h"

namespace tal::screen {
namespace {

using platform::camera::SimCameraDevice;

TEST(CameraDevices, Listing) {
  base::VirtualScheduler scheduler;
  auto control = scheduler.makeQueue("control");
  auto frames = scheduler.makeQueue("frames");
  platform::camera::SimCameraSystem system(*control, *frames, scheduler.clock());
  EXPECT_EQ(CameraDevices::listing(system).compact(), R"({"cameras":[]})");

  system.setDevices({SimCameraDevice{{"usb-Acme_Cam-video-index0", "Acme \"Cam\"", "external"}},
                     SimCameraDevice{{"platform-cam-video-index0", "Integrated", "built-in"}}});
  EXPECT_EQ(CameraDevices::listing(system).compact(),
            R"({"cameras":[{"unique_id":"usb-Acme_Cam-video-index0","name":"Acme \"Cam\"","kind":"external",)"
            R"("default":false},{"unique_id":"platform-cam-video-index0","name":"Integrated","kind":"built-in",)"
            R"("default":false}]})");
  system.setDefaultDeviceID("platform-cam-video-index0");
  EXPECT_EQ(CameraDevices::listing(system).compact(),
            R"({"cameras":[{"unique_id":"usb-Acme_Cam-video-index0","name":"Acme \"Cam\"","kind":"external",)"
            R"("default":false},{"unique_id":"platform-cam-video-index0","name":"Integrated","kind":"built-in",)"
            R"("default":true}]})");
  // A default that is not in the list marks nothing.
  system.setDefaultDeviceID("gone");
  EXPECT_EQ(CameraDevices::listing(system).compact().find("true"), std::string::npos);
}

}  // namespace
}  // namespace tal::screen
