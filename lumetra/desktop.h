#pragma once
// The desktop the recording subcommands read: windows, displays, the capture service, the privacy
// grants, accessibility, the host clock and the cameras. The program opens the X11 backends; tests hand in the
// simulated ones.

#include <cstdint>

#include "base/clock.h"
#include "platform/accessibility/accessibility.h"
#include "platform/camera/camera_system.h"
#include "platform/capture/capture_service.h"
#include "platform/capture/window_capture.h"
#include "platform/display/display_server.h"
#include "platform/privacy/permission_probe.h"
#include "platform/windows/window_list.h"

namespace tal::lumetra {

struct CaptureKit;

struct Desktop {
  const platform::windows::WindowList& windows;
  const platform::display::DisplayServer& displays;
  platform::capture::CaptureService& capture;
  platform::privacy::PermissionProbe& permissions;
  platform::accessibility::Accessibility& accessibility;
  const tal::base::Clock& clock;
  int32_t ownPid = 0;  // the tool's own process: its windows are never targets
  platform::camera::CameraSystem* cameras = nullptr;  // nothing: no camera is listed
  platform::capture::WindowPicker* picker = nullptr;   // nothing, or no display: picks are unsupported
  bool pickerSupported = false;
  CaptureKit* captureKit = nullptr;  // nothing: capture is not available
};

}  // namespace tal::lumetra
