// TalvaneScreenSaver: the team's canvas as a screen saver on an X11 desktop. Without arguments it
// covers every monitor with a full-screen view; `--window-id <id>` shows one view inside the window
// a screen-saver daemon hands over. SIGTERM or SIGINT stops every view and ends with status 0 (one it
// inherited as ignored stays ignored), within a few seconds even when the X server stopped answering;
// a server that goes ends it, saying so.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/main_queue.h"
#include "platform/accessibility/gsettings_display_options.h"
#include "platform/display/x11_display_server.h"
#include "platform/notifications/dbus_distributed_notification_center.h"
#include "platform/notifications/sim_notification_center.h"
#include "screensaver/app/host_stop.h"
#include "screensaver/app/saver_log_writer.h"
#include "screensaver/app/saver_window.h"
#include "screensaver/core/config_file.h"
#include "screensaver/view/saver_log.h"

namespace {

using namespace tal::screensaver;

std::optional<std::string> homeDirectory() {
#ifdef TAL_SAVER_HOME_BESIDE_PROGRAM
  // A test build: the configuration lives in the folder "test-home" beside the program, so a copy
  // of the program placed elsewhere (where another user can run it) brings its own.
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return (exe.parent_path() / "test-home").string();
#else
  return ConfigFile::realHomeDirectory();
#endif
}

// The window id as a daemon passes it: decimal or 0x-prefixed hexadecimal.
std::optional<unsigned long> parseWindowId(const char* text) {
  if (!text || !*text) return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long id = std::strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || id == 0) return std::nullopt;
  return id;
}

int usage() {
  std::fprintf(stderr, "usage: TalvaneScreenSaver [--window-id <id>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<unsigned long> windowId;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--window-id") == 0 && i + 1 < argc) {
      windowId = parseWindowId(argv[++i]);
      if (!windowId) return usage();
    } else {
      return usage();
    }
  }
  app::installSaverLogWriter();
  // Made before the stop's watch below, so that it outlives it.
  std::unique_ptr<platform::display::X11DisplayServer> displays;
  // From here a stop signal ends the program, whatever the main thread waits on.
  app::HostStop stop([] {
    g_main_context_invoke(
        nullptr,
        [](gpointer) -> gboolean {
          if (gtk_main_level() > 0) gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
  if (!gtk_init_check(&argc, &argv)) {
    SaverLog::error("saver.host: state=failed reason=no-display");
    return 1;
  }
  displays = platform::display::X11DisplayServer::open();
  if (!displays) {
    SaverLog::error("saver.host: state=failed reason=no-randr");
    return 1;
  }
  stop.watchServer(*displays);

  tal::base::MainQueue& main = tal::base::MainQueue::main();
  // The main queue runs between GLib's other work.
  g_timeout_add(
      10,
      [](gpointer q) -> gboolean {
        static_cast<tal::base::MainQueue*>(q)->runReady();
        return G_SOURCE_CONTINUE;
      },
      &main);

  // Screen changes are posted within the process, on the main queue.
  platform::notifications::SimNotificationCenter screens;
  displays->addChangeObserver([&main, &screens] {
    main.async([&screens] { screens.post(SaverNotifications::kScreenParametersDidChange); });
  });
  std::string why;
  std::unique_ptr<platform::notifications::DistributedNotificationCenter> distributed =
      platform::notifications::DBusDistributedNotificationCenter::connect(&why);
  if (!distributed) {
    // Without a session bus nobody can hear the saver; it still runs.
    SaverLog::error("saver.host: state=no-session-bus");
    distributed = std::make_unique<platform::notifications::SimDistributedNotificationCenter>();
  }
  platform::accessibility::GSettingsDisplayOptions displayOptions;

  std::mt19937_64 generator{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, std::nextafter(1.0, 2.0));
  SaverEnvironment environment{main,
                               tal::base::SystemClock::instance(),
                               [&generator, &unit] { return unit(generator); },
                               &homeDirectory,
                               screens,
                               *distributed,
                               displayOptions,
                               [&displayOptions] { return displayOptions.shouldReduceMotion(); }};

  // Any of our windows may be destroyed by another client at any moment (a daemon's window that
  // goes, xkill); what the server then says about it is not a reason to abort: the window's view
  // stops and the program ends as if it were stopped.
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  std::vector<std::unique_ptr<app::SaverWindow>> windows;
  if (windowId) {
    auto window = app::SaverWindow::inWindow(*windowId, *displays, environment);
    if (!window) {
      SaverLog::error("saver.host: state=failed reason=no-such-window");
      return 1;
    }
    windows.push_back(std::move(window));
  } else if (const auto online = displays->onlineDisplayList()) {
    for (const auto id : *online) windows.push_back(app::SaverWindow::onDisplay(id, *displays, environment));
  }
  main.async([&windows] {
    for (auto& w : windows) w->start();
  });

  // A window that went while it was being made, or a stop asked for meanwhile, ends the program
  // before it ever runs.
  if (!app::HostStop::asked() &&
      std::none_of(windows.begin(), windows.end(), [](const auto& w) { return w->gone(); })) {
    gtk_main();
  }

  // The host's stop: every view stops, then the windows go.
  main.async([&windows] {
    for (auto& w : windows) w->stop();
    windows.clear();
  });
  main.runReady();
  stop.finished();
  SaverLog::setSink(nullptr);
  return 0;
}
