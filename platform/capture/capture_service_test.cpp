// Shareable content: the scripted service, the X11 service over scripted layers (its reading
// rules), and over a private Xvfb with openbox (the real reads).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/capture/sim_capture_service.h"
#include "platform/capture/x11_capture_service.h"
#include "platform/display/sim_display_server.h"
#include "platform/windows/sim_window_list.h"
#include "platform/workspace/sim_workspace.h"
#include "platform/workspace/testing/xvfb_session.h"

namespace platform::capture {
namespace {

TEST(SimCaptureService, FiltersByTheQueryAndFailsOnDemand) {
  SimCaptureService sc;
  const Window on{1, std::nullopt, "on", {0, 0, 10, 10}, 0, true};
  const Window off{2, std::nullopt, "off", {0, 0, 10, 10}, 0, false};
  const Window desk{3, std::nullopt, std::nullopt, {0, 0, 10, 10}, -2147483623, true};
  sc.setContent(ShareableContent{{on, off, desk}, {}, {}}, {3});
  EXPECT_EQ(sc.shareableContent({false, true})->windows, (std::vector<Window>{on, desk}));
  EXPECT_EQ(sc.shareableContent({true, false})->windows, (std::vector<Window>{on, off}));
  const CaptureError declined{"declined", "SCStreamErrorDomain", -3801};
  sc.failWith(declined);
  EXPECT_EQ(sc.shareableContent({}).error(), declined);
  EXPECT_EQ(sc.queries(), 3);
}

TEST(X11CaptureService, ReadsWindowsOwnersAndDisplaysFromItsLayers) {
  windows::SimWindowList list;
  display::SimDisplayServer displays;
  workspace::SimWorkspace ws;
  displays.plug(display::SimDisplayServer::display(7, 0, 0, 1280, 800, 1));
  ws.applications.push_back(workspace::RunningApplication{40, "Editor", "editor", false});

  const auto a = list.open({.pid = 40, .owner = "editor", .title = "a.txt", .bounds = {0, 0, 300, 200}});
  const auto b = list.open({.pid = 41, .owner = "tooltipd", .bounds = {5, 5, 50, 20}, .layer = 101});
  const auto c = list.open({.pid = 40, .owner = "editor", .bounds = {10, 10, 100, 100}});
  list.unmap(c);
  list.insertRecord(windows::Record{{"kCGWindowNumber", 9}});  // no bounds: left out
  const auto desktop = list.open({.pid = 1, .bounds = {0, 0, 1280, 800}, .desktopElement = true});

  X11CaptureService sc(list, displays, ws);
  const auto content = sc.shareableContent({false, true});
  ASSERT_TRUE(content);
  const RunningApplication editor{40, "Editor", "editor"};
  const RunningApplication tooltipd{41, std::nullopt, "tooltipd"};  // not a managed application
  EXPECT_EQ(content->windows, (std::vector<Window>{
                                  Window{desktop,
                                         RunningApplication{1, std::nullopt, ""},
                                         std::nullopt,
                                         {0, 0, 1280, 800},
                                         windows::kDesktopLayer,
                                         true},
                                  Window{b, tooltipd, std::nullopt, {5, 5, 50, 20}, 101, true},
                                  Window{a, editor, "a.txt", {0, 0, 300, 200}, 0, true},
                              }));
  EXPECT_EQ(content->applications,
            (std::vector<RunningApplication>{RunningApplication{1, std::nullopt, ""}, tooltipd, editor}));
  EXPECT_EQ(content->displays, (std::vector<Display>{Display{7, {0, 0, 1280, 800}, 1280, 800}}));

  const auto all = sc.shareableContent({true, false});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->windows.size(), 3u);  // the unmapped c, b and a; no desktop
  EXPECT_EQ(all->windows[0].windowID, c);
  EXPECT_FALSE(all->windows[0].onScreen);

  list.setFailing(true);
  const auto failed = sc.shareableContent({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, kErrorWindowListUnreadable);
}

TEST(X11CaptureService, ClientWindowsOfAnXvfbDesktop) {
  auto session = workspace::testing::XvfbSession::start(/*withWindowManager=*/true);
  if (!session) GTEST_SKIP() << "Xvfb with openbox could not start here";
  auto sc = X11CaptureService::open(session->display().c_str());
  ASSERT_TRUE(sc);
  const pid_t p = session->spawn(TAL_X11_TEST_CLIENT, {"ShareMe", "--title", "Shared", "--geometry", "320x200+30+40"});
  ASSERT_TRUE(session->waitForManagedClient(p));
  std::optional<Window> found;
  ASSERT_TRUE(workspace::testing::eventually([&] {
    const auto content = sc->shareableContent({true, true});
    for (const auto& w : content.value_or(ShareableContent{}).windows) {
      if (w.owningApplication && w.owningApplication->processID == p && w.frame == display::Bounds{30, 40, 320, 200}) {
        found = w;
      }
    }
    return found.has_value();
  }));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->title, "Shared");
  EXPECT_EQ(found->owningApplication->bundleIdentifier, "ShareMe");
  EXPECT_EQ(found->owningApplication->applicationName, "x11_test_client");
  EXPECT_TRUE(found->onScreen);
  const auto content = sc->shareableContent({true, true});
  ASSERT_TRUE(content);
  ASSERT_EQ(content->displays.size(), 1u);
  EXPECT_EQ(content->displays[0].frame, (display::Bounds{0, 0, 1280, 800}));
  EXPECT_EQ(content->displays[0].width, 1280);
}

}  // namespace
}  // namespace platform::capture
