// The X11 backend against a private Xvfb: one screen of 1280 × 800 pixels, which cannot change
// mode, and a server that goes away; several displays, unplugging and sleep are covered by the
// simulated backend.
#include "platform/display/x11_display_server.h"

// GoogleTest before X11, in a block of its own so that sorting keeps it there: X.h defines None,
// a name GoogleTest declares.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>

#include "platform/workspace/testing/xvfb_session.h"
#include "platform/x11/x11_support.h"

namespace platform::display {
namespace {

TEST(X11DisplayServer, TheOneDisplayOfAnXvfbServer) {
  auto session = workspace::testing::XvfbSession::start(/*withWindowManager=*/false);
  if (!session) GTEST_SKIP() << "Xvfb could not start here";
  auto server = X11DisplayServer::open(session->display().c_str());
  ASSERT_TRUE(server) << "Xvfb without RandR 1.5";

  const auto online = server->onlineDisplayList();
  ASSERT_TRUE(online);
  ASSERT_EQ(online->size(), 1u);
  const DisplayID id = online->front();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(server->activeDisplayList(), online);
  EXPECT_EQ(server->mainDisplayID(), id);
  EXPECT_EQ(server->displayBounds(id), (Bounds{0, 0, 1280, 800}));
  EXPECT_EQ(server->currentMode(id), (DisplayMode{1280, 800, 1280, 800}));  // pixels are points
  EXPECT_FALSE(server->isAsleep(id));

  EXPECT_EQ(server->displaysWithPoint(0, 0, 16), (std::vector<DisplayID>{id}));
  EXPECT_EQ(server->displaysWithPoint(1280, 0, 16), (std::vector<DisplayID>{}));
  EXPECT_EQ(server->displaysWithRect(Bounds{1200, 700, 200, 200}, 16), (std::vector<DisplayID>{id}));
  EXPECT_EQ(server->displaysWithRect(Bounds{1280, 0, 10, 10}, 16), (std::vector<DisplayID>{}));

  const auto screens = server->screens();
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].screenNumber, id);
  EXPECT_EQ(screens[0].backingScaleFactor, 1.0);

  // A display the server does not have.
  EXPECT_EQ(server->displayBounds(id + 1), Bounds{});
  EXPECT_FALSE(server->currentMode(id + 1));
  EXPECT_FALSE(server->isAsleep(id + 1));
}

TEST(X11DisplayServer, TellsItsObserversWhenTheMonitorsChange) {
  auto session = workspace::testing::XvfbSession::start(/*withWindowManager=*/false);
  if (!session) GTEST_SKIP() << "Xvfb could not start here";
  auto server = X11DisplayServer::open(session->display().c_str());
  ASSERT_TRUE(server);
  std::atomic<int> heard{0}, removedHeard{0};
  const auto token = server->addChangeObserver([&heard] { ++heard; });
  const auto removed = server->addChangeObserver([&removedHeard] { ++removedHeard; });
  EXPECT_NE(token, 0u);
  server->removeChangeObserver(removed);

  // Another client defines a monitor of its own.
  Display* other = XOpenDisplay(session->display().c_str());
  ASSERT_NE(other, nullptr);
  XRRScreenResources* resources = XRRGetScreenResources(other, DefaultRootWindow(other));
  ASSERT_TRUE(resources && resources->noutput > 0);
  XRRMonitorInfo* monitor = XRRAllocateMonitor(other, 1);
  monitor->outputs[0] = resources->outputs[0];
  XRRFreeScreenResources(resources);
  monitor->name = XInternAtom(other, "LEFT-HALF", False);
  monitor->x = 0;
  monitor->y = 0;
  monitor->width = 640;
  monitor->height = 800;
  monitor->mwidth = 170;
  monitor->mheight = 210;
  XRRSetMonitor(other, DefaultRootWindow(other), monitor);
  XSync(other, False);
  int count = 0;
  XRRFreeMonitors(XRRGetMonitors(other, DefaultRootWindow(other), True, &count));
  if (count < 1) {
    XFree(monitor);
    XCloseDisplay(other);
    GTEST_SKIP() << "this X server keeps its one monitor: it refuses monitors set by clients, so nothing changes";
  }
  EXPECT_TRUE(workspace::testing::eventually([&heard] { return heard > 0; }, 10));
  EXPECT_EQ(removedHeard, 0);
  XRRDeleteMonitor(other, DefaultRootWindow(other), monitor->name);
  XFree(monitor);
  XCloseDisplay(other);
  server.reset();  // stops the listening thread
}

// Where the process keeps running when servers go, the server's going is a change the observers
// hear; the server is known gone from then on, and the queries answer nothing.
TEST(X11DisplayServer, TellsItsObserversWhenTheServerGoes) {
  auto session = workspace::testing::XvfbSession::start(/*withWindowManager=*/false);
  if (!session) GTEST_SKIP() << "Xvfb could not start here";
  x11::keepRunningWhenServersGo();
  auto server = X11DisplayServer::open(session->display().c_str());
  ASSERT_TRUE(server);
  std::atomic<int> heard{0};
  server->addChangeObserver([&heard] { ++heard; });
  EXPECT_FALSE(server->serverGone());
  session->killServer();
  EXPECT_TRUE(workspace::testing::eventually([&heard] { return heard > 0; }, 10));
  EXPECT_TRUE(server->serverGone());
  EXPECT_FALSE(server->onlineDisplayList());
  server.reset();  // its listening thread has ended already
}

TEST(X11DisplayServer, NoDisplayGivesNothing) {
  EXPECT_FALSE(X11DisplayServer::open(":65000"));
}

}  // namespace
}  // namespace platform::display
