// lumetra: the recording command-line tool.
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "lumetra/desktop.h"
#include "lumetra/dispatch.h"
#include "lumetra/live_capture_kit.h"
#include "platform/accessibility/atspi_accessibility.h"
#include "platform/accessibility/sim_accessibility.h"
#include "platform/camera/v4l2_camera_system.h"
#include "platform/capture/sim_capture_service.h"
#include "platform/capture/x11_capture_service.h"
#include "platform/capture/x11_window_capture.h"
#include "platform/display/sim_display_server.h"
#include "platform/display/x11_display_server.h"
#include "platform/privacy/x11_permission_probe.h"
#include "platform/text/tesseract_recognizer.h"
#include "platform/windows/sim_window_list.h"
#include "platform/windows/x11_window_list.h"
#include "platform/workspace/null_workspace.h"
#include "platform/workspace/x11_workspace.h"
#include "platform/x11/x11_support.h"

namespace {


// The desktop's running applications, opened by the first subcommand that asks.
class LazyWorkspace final : public platform::workspace::Workspace {
 public:
  std::optional<platform::workspace::RunningApplication> frontmostApplication() override {
    return get().frontmostApplication();
  }
  std::optional<platform::workspace::RunningApplication> runningApplication(int32_t pid) override {
    return get().runningApplication(pid);
  }
  std::vector<platform::workspace::RunningApplication> runningApplications(const std::string& bundle) override {
    return get().runningApplications(bundle);
  }
  bool activateFromApplication(int32_t pid, const platform::workspace::RunningApplication& source) override {
    return get().activateFromApplication(pid, source);
  }
  bool activate(int32_t pid) override { return get().activate(pid); }

 private:
  platform::workspace::Workspace& get() {
    std::lock_guard g(lock_);
    if (!workspace_) {
      workspace_ = platform::workspace::X11Workspace::open();
      if (!workspace_) workspace_ = std::make_unique<platform::workspace::NullWorkspace>();
    }
    return *workspace_;
  }
  std::mutex lock_;
  std::unique_ptr<platform::workspace::Workspace> workspace_;
};

// The X11 services behind the desktop, each made when a subcommand first reads it. Without an
// X display every list is empty and nothing is granted.
struct LiveServices {
  std::unique_ptr<platform::windows::WindowList> windows;
  std::unique_ptr<platform::display::DisplayServer> displays;
  bool desktopOpen = false;
  std::unique_ptr<platform::capture::CaptureService> capture;
  std::unique_ptr<platform::accessibility::Accessibility> accessibility;
  std::unique_ptr<platform::privacy::X11PermissionProbe> permissions;
  std::unique_ptr<platform::camera::V4l2CameraSystem> cameras;
  std::unique_ptr<platform::capture::X11WindowCapture> captureFacility;
  std::unique_ptr<tal::lumetra::LiveCaptureKit> captureKit;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = tal::lumetra::prepareProcess(argc, argv);
  // A take or a pointer recording whose X server goes away stops (a take as one whose target
  // went) and is still finished and written; Xlib would end the process at once.
  if (!args.empty() && (args[0] == "capture" || args[0] == "pointer")) platform::x11::keepRunningWhenServersGo();

  LazyWorkspace workspace;
  LiveServices live;
  const bool needsAccessibility =
      !args.empty() && (args[0] == "pointer" || args[0] == "ax-occlusion-probe" || args[0] == "permission");
  std::unique_ptr<tal::lumetra::Desktop> desktop;
  // The windows and the displays open together: the capture service needs both of the same display.
  const auto openWindowsAndDisplays = [&live] {
    if (live.windows) return;
    live.windows = platform::windows::X11WindowList::open();
    live.displays = platform::display::X11DisplayServer::open();
    live.desktopOpen = live.windows && live.displays;
    if (!live.windows) live.windows = std::make_unique<platform::windows::SimWindowList>();
    if (!live.displays) live.displays = std::make_unique<platform::display::SimDisplayServer>();
  };
  std::mutex windowsLock;
  tal::lumetra::Desktop::Openers open;
  open.windows = [&]() -> const platform::windows::WindowList* {
    std::lock_guard g(windowsLock);
    openWindowsAndDisplays();
    return live.windows.get();
  };
  open.displays = [&]() -> const platform::display::DisplayServer* {
    std::lock_guard g(windowsLock);
    openWindowsAndDisplays();
    return live.displays.get();
  };
  open.capture = [&]() -> platform::capture::CaptureService* {
    const auto& windows = desktop->windows();
    const auto& displays = desktop->displays();
    if (live.desktopOpen) {
      live.capture = std::make_unique<platform::capture::X11CaptureService>(windows, displays, workspace);
    }
    if (!live.capture) live.capture = std::make_unique<platform::capture::SimCaptureService>();
    return live.capture.get();
  };
  open.accessibility = [&]() -> platform::accessibility::Accessibility* {
    if (needsAccessibility) live.accessibility = platform::accessibility::AtspiAccessibility::open();
    if (!live.accessibility) {
      auto none = std::make_unique<platform::accessibility::SimAccessibility>();
      none->setTrusted(false);
      live.accessibility = std::move(none);
    }
    return live.accessibility.get();
  };
  open.permissions = [&]() -> platform::privacy::PermissionProbe* {
    live.permissions = std::make_unique<platform::privacy::X11PermissionProbe>(
        std::string{}, [&desktop] { return desktop->accessibility().isProcessTrusted(); });
    return live.permissions.get();
  };
  open.cameras = [&]() -> platform::camera::CameraSystem* {
    live.cameras = std::make_unique<platform::camera::V4l2CameraSystem>();
    return live.cameras.get();
  };
  open.picker = [&]() -> platform::capture::WindowPicker* {
    live.captureFacility = std::make_unique<platform::capture::X11WindowCapture>();
    return &live.captureFacility->picker();
  };
  open.pickerSupported = [] { return platform::capture::X11WindowCapture::displayAvailable(); };
  open.captureKit = [&]() -> tal::lumetra::CaptureKit* {
    desktop->picker();  // opens the X11 capture facility, whose streams a take records
    live.captureKit =
        std::make_unique<tal::lumetra::LiveCaptureKit>(*desktop, *live.captureFacility, tal::base::MainQueue::main());
    return &live.captureKit->kit();
  };
  desktop = std::make_unique<tal::lumetra::Desktop>(std::move(open), tal::base::SystemClock::instance(),
                                                    static_cast<int32_t>(::getpid()));

  platform::text::TesseractRecognizer recognizer;
  tal::lumetra::StandardIo io;
  tal::lumetra::Services services{workspace, recognizer, io, desktop.get()};
  const int status = tal::lumetra::dispatch(args, services);
  // The capture service reads the windows, the displays and the workspace: it goes first.
  live.capture.reset();
  return status;
}
