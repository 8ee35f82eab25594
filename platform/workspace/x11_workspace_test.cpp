#include "platform/workspace/x11_workspace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/workspace/testing/xvfb_session.h"

// Xlib last: its macros (None, Bool, Status) clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace platform::workspace {
namespace {

bool eventually(const std::function<bool()>& condition) {
  return testing::eventually(condition, 60);
}

int32_t frontmostPid(X11Workspace& ws) {
  const auto app = ws.frontmostApplication();
  return app ? app->processIdentifier : -1;
}

TEST(X11Workspace, FrontmostAndActivationThroughTheWindowManager) {
  auto session = testing::XvfbSession::start(/*withWindowManager=*/true);
  if (!session) GTEST_SKIP() << "Xvfb with a window manager could not start here";
  auto ws = X11Workspace::open(session->display().c_str());
  ASSERT_TRUE(ws);

  // Focus on map is the window manager's choice and races its start-up: activate explicitly.
  const pid_t alpha = session->spawn(TAL_X11_TEST_CLIENT, {"AlphaApp"});
  const pid_t beta = session->spawn(TAL_X11_TEST_CLIENT, {"BetaApp"});
  ASSERT_TRUE(session->waitForManagedClient(alpha));
  ASSERT_TRUE(session->waitForManagedClient(beta));
  EXPECT_TRUE(ws->activate(beta));
  ASSERT_TRUE(eventually([&] { return frontmostPid(*ws) == beta; }));

  const auto front = ws->frontmostApplication();
  ASSERT_TRUE(front);
  EXPECT_EQ(front->bundleIdentifier, "BetaApp");
  EXPECT_EQ(front->localizedName, "x11_test_client");

  const auto a = ws->runningApplication(alpha);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bundleIdentifier, "AlphaApp");
  EXPECT_FALSE(a->terminated);
  EXPECT_FALSE(ws->runningApplication(0x7ffffff0));

  EXPECT_TRUE(ws->activate(alpha));
  EXPECT_TRUE(eventually([&] { return frontmostPid(*ws) == alpha; }));
  EXPECT_TRUE(ws->activateFromApplication(beta, *a));
  EXPECT_TRUE(eventually([&] { return frontmostPid(*ws) == beta; }));
}

TEST(X11Workspace, WithoutAWindowManagerActivationIsRefused) {
  auto session = testing::XvfbSession::start(/*withWindowManager=*/false);
  if (!session) GTEST_SKIP() << "Xvfb could not start here";
  auto ws = X11Workspace::open(session->display().c_str());
  ASSERT_TRUE(ws);
  EXPECT_FALSE(ws->frontmostApplication());
  const pid_t client = session->spawn(TAL_X11_TEST_CLIENT, {"Lonely"});
  ASSERT_TRUE(eventually([&] { return ws->runningApplication(client).has_value(); }));
  EXPECT_FALSE(ws->activate(client));
}

TEST(X11Workspace, ApplicationsAreListedByTheirWindowClass) {
  auto session = testing::XvfbSession::start(/*withWindowManager=*/false);
  if (!session) GTEST_SKIP() << "Xvfb could not start here";
  auto ws = X11Workspace::open(session->display().c_str());
  ASSERT_TRUE(ws);
  const pid_t a1 = session->spawn(TAL_X11_TEST_CLIENT, {"AlphaApp"});
  const pid_t a2 = session->spawn(TAL_X11_TEST_CLIENT, {"AlphaApp"});
  const pid_t b = session->spawn(TAL_X11_TEST_CLIENT, {"BetaApp"});
  auto pidsOf = [&](const std::string& id) {
    std::vector<int32_t> pids;
    for (const auto& app : ws->runningApplications(id)) {
      EXPECT_EQ(app.bundleIdentifier, id);
      EXPECT_EQ(app.localizedName, "x11_test_client");
      pids.push_back(app.processIdentifier);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
  };
  std::vector<int32_t> alphas{a1, a2};
  std::sort(alphas.begin(), alphas.end());
  ASSERT_TRUE(eventually([&] { return pidsOf("AlphaApp") == alphas && pidsOf("BetaApp").size() == 1; }));
  EXPECT_EQ(pidsOf("BetaApp"), std::vector<int32_t>{b});
  EXPECT_TRUE(ws->runningApplications("GammaApp").empty());
}

TEST(X11Workspace, AWindowThatIsGoneIsNoApplication) {
  auto session = testing::XvfbSession::start(/*withWindowManager=*/false);
  if (!session) GTEST_SKIP() << "Xvfb could not start here";
  auto ws = X11Workspace::open(session->display().c_str());
  ASSERT_TRUE(ws);
  // The active window names a window that no longer exists (it closed before the window manager
  // caught up): reading it must not end the process.
  Display* d = XOpenDisplay(session->display().c_str());
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  const Window gone = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
  XDestroyWindow(d, gone);
  const long active = static_cast<long>(gone);
  XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&active), 1);
  XChangeProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&active), 1);
  XSync(d, False);

  const auto front = ws->frontmostApplication();
  EXPECT_TRUE(!front || front->processIdentifier == 0);
  EXPECT_FALSE(ws->runningApplication(1234));
  EXPECT_TRUE(ws->runningApplications("Anything").empty());
  EXPECT_FALSE(ws->activate(1234));
  XCloseDisplay(d);
}

TEST(X11Workspace, NoDisplayGivesNothing) {
  EXPECT_FALSE(X11Workspace::open(":65000"));
}

}  // namespace
}  // namespace platform::workspace
