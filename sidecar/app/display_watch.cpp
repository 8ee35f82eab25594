#include "sidecar/app/display_watch.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <thread>

#include "base/main_queue.h"
#include "platform/display/x11_display_server.h"
#include "platform/notifications/x11_notification_center.h"
#include "sidecar/core/display_power_watcher.h"
#include "sidecar/core/frame_writer.h"

namespace sidecar::app {

namespace {

// Reads standard input to its end, keeping nothing, then ends the program.
[[noreturn]] void drainInput() {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    ::_exit(0);
  }
}

}  // namespace

void runDisplayWatch() {
  std::signal(SIGPIPE, SIG_IGN);
  static core::FrameWriter writer(1);
  tal::base::MainQueue& main = tal::base::MainQueue::main();

  // Without a display there is nothing to watch; the input still holds the program.
  auto center = platform::notifications::X11NotificationCenter::open();
  auto displays = center ? platform::display::X11DisplayServer::open() : nullptr;
  std::unique_ptr<core::DisplayPowerWatcher> watcher;
  if (center) {
    // One X server tells both the screens' sleep and the screen saver.
    watcher = std::make_unique<core::DisplayPowerWatcher>(*center, center.get(), [&main](const core::SidecarEvent& e) {
      main.async([e] { writer.writeEvent(e); });
    });
    watcher->start();
    if (displays && displays->activeDisplayList()) {
      const bool asleep = watcher->seed(core::DisplayPowerWatcher::displaysAsleep(*displays), center->screenSaverActive());
      writer.writeEvent(core::SidecarEvent::DisplayPower{asleep});
    }
  }

  std::thread(drainInput).detach();
  for (;;) main.waitAndRun(-1);
}

}  // namespace sidecar::app
