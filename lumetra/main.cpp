// lumetra: the recording command-line tool.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/signals.h"
#include "base/standard_fds.h"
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

namespace {

class FdIo final : public tal::lumetra::Io {
 public:
  void out(std::string_view text) override { writeAll(STDOUT_FILENO, text); }
  void err(std::string_view text) override { writeAll(STDERR_FILENO, text); }

 private:
  static void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a failed write never changes the outcome
      text.remove_prefix(static_cast<size_t>(n));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  tal::base::openStandardDescriptors();
  // Writing to a closed pipe then fails the write instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A recording turns SIGINT and SIGTERM into its stop: held back before any thread exists, so that
  // no thread the desktop's libraries start takes them with their default effect.
  if (!args.empty() && (args[0] == "pointer" || args[0] == "capture")) tal::base::blockSignals({SIGINT, SIGTERM});

  std::unique_ptr<platform::workspace::Workspace> workspace = platform::workspace::X11Workspace::open();
  if (!workspace) workspace = std::make_unique<platform::workspace::NullWorkspace>();
  // Without an X display every list is empty and nothing is granted.
  std::unique_ptr<platform::windows::WindowList> windows = platform::windows::X11WindowList::open();
  std::unique_ptr<platform::display::DisplayServer> displays = platform::display::X11DisplayServer::open();
  const bool desktopOpen = windows && displays;
  if (!windows) windows = std::make_unique<platform::windows::SimWindowList>();
  if (!displays) displays = std::make_unique<platform::display::SimDisplayServer>();
  std::unique_ptr<platform::capture::CaptureService> capture;
  if (desktopOpen) capture = std::make_unique<platform::capture::X11CaptureService>(*windows, *displays, *workspace);
  if (!capture) capture = std::make_unique<platform::capture::SimCaptureService>();
  std::unique_ptr<platform::accessibility::Accessibility> accessibility;
  const bool needsAccessibility =
      !args.empty() && (args[0] == "pointer" || args[0] == "ax-occlusion-probe" || args[0] == "permission");
  if (needsAccessibility) accessibility = platform::accessibility::AtspiAccessibility::open();
  if (!accessibility) {
    auto none = std::make_unique<platform::accessibility::SimAccessibility>();
    none->setTrusted(false);
    accessibility = std::move(none);
  }
  platform::privacy::X11PermissionProbe permissions({}, [&accessibility] { return accessibility->isProcessTrusted(); });
  platform::camera::V4l2CameraSystem cameras;
  platform::capture::X11WindowCapture captureFacility;
  tal::lumetra::Desktop desktop{*windows,     *displays, *capture, permissions, *accessibility,
                                tal::base::SystemClock::instance(), static_cast<int32_t>(::getpid()), &cameras,
                                &captureFacility.picker(), platform::capture::X11WindowCapture::displayAvailable()};

  tal::lumetra::LiveCaptureKit captureKit(desktop, captureFacility, tal::base::MainQueue::main());
  desktop.captureKit = &captureKit.kit();

  platform::text::TesseractRecognizer recognizer;
  FdIo io;
  tal::lumetra::Services services{*workspace, recognizer, io, &desktop};
  const int status = tal::lumetra::dispatch(args, services);
  capture.reset();
  workspace.reset();
  return status;
}
