#pragma once
// The desktop the recording subcommands read: windows, displays, the capture service, the privacy
// grants, accessibility, the host clock and the cameras. The program opens the X11 backends, each
// on its first use, so that a subcommand that needs none of them (help, ocr, a usage error) never
// waits for a display; tests hand in the simulated ones.

#include <cstdint>
#include <functional>
#include <mutex>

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

// A service made by its first reader (from any thread) and kept.
template <typename T>
class LazyService {
 public:
  explicit LazyService(T ready) : value_(ready), made_(true) {}
  explicit LazyService(std::function<T()> make) : make_(std::move(make)) {}

  T get() const {
    std::lock_guard g(lock_);
    if (!made_) {
      value_ = make_();
      made_ = true;
    }
    return value_;
  }
  bool made() const {
    std::lock_guard g(lock_);
    return made_;
  }

 private:
  mutable std::mutex lock_;
  std::function<T()> make_;
  mutable T value_{};
  mutable bool made_ = false;
};

class Desktop {
 public:
  // Each opener runs once, when its service is first read.
  struct Openers {
    std::function<const platform::windows::WindowList*()> windows;
    std::function<const platform::display::DisplayServer*()> displays;
    std::function<platform::capture::CaptureService*()> capture;
    std::function<platform::privacy::PermissionProbe*()> permissions;
    std::function<platform::accessibility::Accessibility*()> accessibility;
    std::function<platform::camera::CameraSystem*()> cameras;  // nothing: no camera is listed
    std::function<platform::capture::WindowPicker*()> picker;  // nothing: picks are unsupported
    std::function<bool()> pickerSupported;
    std::function<CaptureKit*()> captureKit;  // nothing: capture is not available
  };

  Desktop(Openers open, const tal::base::Clock& clock, int32_t ownPid)
      : windows_(std::move(open.windows)),
        displays_(std::move(open.displays)),
        capture_(std::move(open.capture)),
        permissions_(std::move(open.permissions)),
        accessibility_(std::move(open.accessibility)),
        cameras_(std::move(open.cameras)),
        picker_(std::move(open.picker)),
        pickerSupported_(std::move(open.pickerSupported)),
        captureKit_(open.captureKit ? std::move(open.captureKit) : [] { return static_cast<CaptureKit*>(nullptr); }),
        clock_(clock),
        ownPid_(ownPid) {}

  // Services that are there already.
  Desktop(const platform::windows::WindowList& windows, const platform::display::DisplayServer& displays,
          platform::capture::CaptureService& capture, platform::privacy::PermissionProbe& permissions,
          platform::accessibility::Accessibility& accessibility, const tal::base::Clock& clock, int32_t ownPid = 0,
          platform::camera::CameraSystem* cameras = nullptr, platform::capture::WindowPicker* picker = nullptr,
          bool pickerSupported = false, CaptureKit* captureKit = nullptr)
      : windows_(&windows),
        displays_(&displays),
        capture_(&capture),
        permissions_(&permissions),
        accessibility_(&accessibility),
        cameras_(cameras),
        picker_(picker),
        pickerSupported_(pickerSupported),
        captureKit_(captureKit),
        clock_(clock),
        ownPid_(ownPid) {}

  const platform::windows::WindowList& windows() const { return *windows_.get(); }
  const platform::display::DisplayServer& displays() const { return *displays_.get(); }
  platform::capture::CaptureService& capture() const { return *capture_.get(); }
  platform::privacy::PermissionProbe& permissions() const { return *permissions_.get(); }
  platform::accessibility::Accessibility& accessibility() const { return *accessibility_.get(); }
  platform::camera::CameraSystem* cameras() const { return cameras_.get(); }
  platform::capture::WindowPicker* picker() const { return picker_.get(); }
  bool pickerSupported() const { return pickerSupported_.get(); }
  // What a capture records with; nothing: capture is not available.
  CaptureKit* captureKit() const { return captureKit_.get(); }
  const tal::base::Clock& clock() const { return clock_; }
  // The tool's own process: its windows are never targets.
  int32_t ownPid() const { return ownPid_; }

 private:
  LazyService<const platform::windows::WindowList*> windows_;
  LazyService<const platform::display::DisplayServer*> displays_;
  LazyService<platform::capture::CaptureService*> capture_;
  LazyService<platform::privacy::PermissionProbe*> permissions_;
  LazyService<platform::accessibility::Accessibility*> accessibility_;
  LazyService<platform::camera::CameraSystem*> cameras_;
  LazyService<platform::capture::WindowPicker*> picker_;
  LazyService<bool> pickerSupported_;
  LazyService<CaptureKit*> captureKit_;
  const tal::base::Clock& clock_;
  int32_t ownPid_ = 0;
};

}  // namespace tal::lumetra
