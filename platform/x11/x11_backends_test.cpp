// Every X11 backend the programs start meets its server's going at each thing it sends while it
// starts (the connection's set-up, each extension's query and version, each request): the start
// fails or completes, and the process goes on. libXi's own set-up crashed when the connection broke
// under it (the button monitor of the pointer layer, right after a take's first picture).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/main_queue.h"
// Before Xlib, whose Status macro it would meet.
#include "platform/keyboard/x11_keyboard.h"
#include "platform/capture/x11_display_grabber.h"
#include "platform/capture/x11_window_grabber.h"
#include "platform/cursor/x11_cursor_source.h"
#include "platform/display/x11_display_server.h"
#include "platform/pointer/x11_pointer.h"
#include "platform/privacy/x11_permission_probe.h"
#include "platform/windows/x11_window_list.h"
#include "platform/workspace/testing/xvfb_session.h"
#include "platform/workspace/x11_workspace.h"
#include "platform/x11/testing/x11_cut.h"

// Xlib last: its macros (None, Bool, Status) clash with the test framework's names.
#include "platform/x11/x11_support.h"

namespace platform::x11 {
namespace {

using workspace::testing::XvfbSession;

struct Start {
  const char* name;
  // Starts the backend on the display, uses it a little and lets it go; whether it started.
  std::function<bool(const std::string& display)> run;
};

tal::base::MainQueue& mainQueue() {
  static tal::base::MainQueue queue("x11-backends-test");
  return queue;
}

const Start kStarts[] = {
    {"pointer and its button monitor",
     [](const std::string& display) {
       auto pointer = pointer::X11Pointer::open(mainQueue(), tal::base::SystemClock::instance(), display.c_str());
       if (!pointer) return false;
       (void)pointer->state();
       const auto monitor = pointer->addButtonMonitor([](const pointer::ButtonEvent&) {});
       if (monitor) pointer->removeButtonMonitor(*monitor);
       return monitor.has_value();
     }},
    {"keyboard tap",
     [](const std::string& display) {
       keyboard::X11Keyboard keyboard(display.c_str());
       auto tap = keyboard.createTap([](const keyboard::KeyDown&) {});
       if (tap) tap->runFor(0);
       return tap != nullptr;
     }},
    {"input monitoring",
     [](const std::string& display) {
       keyboard::X11InputMonitoringAccess access(display.c_str());
       return keyboard::InputMonitoring::rawValue(access.status()) == "granted";
     }},
    {"cursor",
     [](const std::string& display) {
       auto cursors = cursor::X11CursorSource::open(display.c_str());
       if (!cursors) return false;
       return cursors->current() != nullptr;
     }},
    {"displays and their watch",
     [](const std::string& display) {
       auto displays = display::X11DisplayServer::open(display.c_str());
       if (!displays) return false;
       const auto token = displays->addChangeObserver([] {});
       const auto online = displays->onlineDisplayList();
       displays->removeChangeObserver(token);
       return online.has_value();
     }},
    {"workspace",
     [](const std::string& display) {
       auto workspace = workspace::X11Workspace::open(display.c_str());
       if (!workspace) return false;
       (void)workspace->frontmostApplication();
       return true;
     }},
    {"window list",
     [](const std::string& display) {
       auto windows = windows::X11WindowList::open(display.c_str());
       if (!windows) return false;
       return windows->list({}).has_value();
     }},
    {"screen recording grant",
     [](const std::string& display) {
       return privacy::X11PermissionProbe(display, [] { return false; }).preflight(privacy::Permission::screenRecording);
     }},
    {"window and display pictures",
     [](const std::string& display) {
       auto opened = openDisplay(display.c_str());
       if (!opened) return false;
       Display* d = *opened;
       capture::ContentFilter filter;
       filter.kind = capture::ContentFilter::Kind::displayExcludingApplications;
       filter.excludedApplications = {1};
       auto composed = capture::X11DisplayGrabber::open(d, filter, capture::Bounds{0, 0, 200, 100});
       auto window = capture::X11WindowGrabber::open(d, DefaultRootWindow(d));
       const bool started = composed != nullptr;
       window.reset();
       composed.reset();
       closeDisplay(d);
       return started;
     }},
};

class X11Backends : public ::testing::Test {
 protected:
  void SetUp() override { keepRunningWhenServersGo(); }
};

// The connection cut (its socket shut down, as when the process gives it up) right after each thing
// a start sends.
TEST_F(X11Backends, EachStartOutlivesItsConnectionCutAtEachQuestion) {
  std::string why;
  auto session = XvfbSession::start(false, &why);
  if (!session) GTEST_SKIP() << "Xvfb could not start here: " << why;
  for (const Start& start : kStarts) {
    SCOPED_TRACE(start.name);
    ASSERT_TRUE(start.run(session->display())) << "does not start on a server that answers";
    int n = 1;
    for (;; ++n) {
      SCOPED_TRACE("cut after send " + std::to_string(n));
      testing::cutAfterSend(n, &testing::shutDown);
      const bool started = start.run(session->display());
      const bool reached = testing::sendsSeen() >= n;
      testing::cutAfterSend(0, nullptr);
      if (!reached) {
        EXPECT_TRUE(started);
        break;
      }
      ASSERT_LT(n, 300);
    }
    RecordProperty(std::string("sends_") + start.name, n - 1);
  }
}

// The server itself killed right after each thing the pointer's button monitor sends as it starts,
// as when the X server ends while a take's side channel starts.
TEST_F(X11Backends, TheButtonMonitorOutlivesItsServerEndingAtEachQuestion) {
  for (int n = 1;; ++n) {
    SCOPED_TRACE("server killed after send " + std::to_string(n));
    std::string why;
    auto session = XvfbSession::start(false, &why);
    if (!session) GTEST_SKIP() << "Xvfb could not start here: " << why;
    auto pointer = pointer::X11Pointer::open(mainQueue(), tal::base::SystemClock::instance(),
                                             session->display().c_str());
    ASSERT_TRUE(pointer);
    testing::cutAfterSend(n, [&session](int) { session->killServer(); });
    const auto monitor = pointer->addButtonMonitor([](const pointer::ButtonEvent&) {});
    const bool reached = testing::sendsSeen() >= n;
    testing::cutAfterSend(0, nullptr);
    if (monitor) pointer->removeButtonMonitor(*monitor);
    pointer.reset();
    if (!reached) {
      EXPECT_TRUE(monitor.has_value());
      break;
    }
    ASSERT_LT(n, 100);
  }
}

}  // namespace
}  // namespace platform::x11
