// Window geometry and target enumeration over a real X desktop: a private Xvfb with openbox, the
// X test client's windows, and the X11 backends of the window list, displays, workspace and
// capture layers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "platform/capture/x11_capture_service.h"
#include "platform/display/x11_display_server.h"
#include "platform/privacy/sim_permission_probe.h"
#include "platform/windows/x11_window_list.h"
#include "platform/workspace/testing/xvfb_suite.h"
#include "platform/workspace/x11_workspace.h"
#include "screen/capture/target_enumerator.h"
#include "screen/capture/window_geometry.h"

namespace tal::screen {
namespace {

using TargetGeometry::WindowEntry;

using platform::workspace::testing::eventually;

class X11Desktop : public platform::workspace::testing::XvfbSuite {
 protected:
  void SetUp() override {
    XvfbSuite::SetUp();
    if (IsSkipped()) return;
    const char* d = session_->display().c_str();
    windows_ = platform::windows::X11WindowList::open(d);
    displays_ = platform::display::X11DisplayServer::open(d);
    workspace_ = platform::workspace::X11Workspace::open(d);
    ASSERT_TRUE(windows_ && displays_ && workspace_);
    capture_ = std::make_unique<platform::capture::X11CaptureService>(*windows_, *displays_, *workspace_);
  }
  void TearDown() override {
    for (pid_t p : clients_) session_->kill(p);
  }

  pid_t client(const std::vector<std::string>& args) {
    const pid_t p = session_->spawnWithInput(TAL_X11_TEST_CLIENT, args);
    clients_.push_back(p);
    EXPECT_TRUE(session_->waitForManagedClient(p));
    return p;
  }

  std::optional<WindowEntry> onScreen(pid_t pid) const {
    for (const auto& e : TargetGeometry::onScreenWindows(*windows_)) {
      if (e.pid == pid) return e;
    }
    return std::nullopt;
  }

  // The entry, or an empty one when the window is not listed (a failed check, not a crash).
  WindowEntry shown(pid_t pid) const { return onScreen(pid).value_or(WindowEntry{}); }

  TargetEnumerator enumerator() {
    return TargetEnumerator({probe_, *capture_, *windows_, *displays_, *workspace_, tal::base::SystemClock::instance(),
                             static_cast<int32_t>(::getpid())});
  }

  std::unique_ptr<platform::windows::X11WindowList> windows_;
  std::unique_ptr<platform::display::X11DisplayServer> displays_;
  std::unique_ptr<platform::workspace::X11Workspace> workspace_;
  std::unique_ptr<platform::capture::X11CaptureService> capture_;
  platform::privacy::SimPermissionProbe probe_;
  std::vector<pid_t> clients_;
};


TEST_F(X11Desktop, TheOneDisplay) {
  const auto displays = WindowServer::activeDisplays(*displays_);
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].frame, (Rect{0, 0, 1280, 800}));
  EXPECT_EQ(displays[0].backingScale, 1.0);
  EXPECT_EQ(displays[0].displayID, displays_->mainDisplayID());
  EXPECT_EQ(TargetGeometry::display(*displays_, Rect{100, 100, 50, 50}), displays[0].displayID);
  EXPECT_EQ(TargetGeometry::backingScale(*displays_, displays[0].displayID), 1.0);
}

TEST_F(X11Desktop, OrderOpacityAndVisibility) {
  const pid_t a = client({"GeoA", "--geometry", "400x300+100+100"});
  const pid_t b = client({"GeoB", "--geometry", "400x300+300+200", "--opacity", "0.25"});
  ASSERT_TRUE(eventually([&] { return onScreen(a) && onScreen(b); }));
  EXPECT_NEAR(shown(b).alpha, 0.25, 1e-6);
  EXPECT_EQ(shown(a).alpha, 1.0);

  const auto index = [&](pid_t p) {
    const auto list = TargetGeometry::onScreenWindows(*windows_);
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].pid == p) return static_cast<int>(i);
    }
    return -1;
  };
  ASSERT_TRUE(session_->tell(b, "opacity 1"));
  ASSERT_TRUE(session_->tell(a, "raise"));
  ASSERT_TRUE(eventually([&] { return index(a) >= 0 && index(a) < index(b); }));
  // The overlap (300..500, 200..400) now shows a, so a pointer there is visible for a, not for b.
  const Point overlap{350, 250};
  const auto list = TargetGeometry::onScreenWindows(*windows_);
  const auto ea = shown(a);
  const auto eb = shown(b);
  const CaptureTarget ta{CaptureTarget::Kind::window, ea.windowID, 1, a, ea.owner, std::nullopt, "", ea.bounds, 1};
  const CaptureTarget tb{CaptureTarget::Kind::window, eb.windowID, 1, b, eb.owner, std::nullopt, "", eb.bounds, 1};
  EXPECT_EQ(TargetGeometry::topWindow(overlap, list)->windowID, ea.windowID);
  EXPECT_TRUE(TargetGeometry::pointerVisible(overlap, ta, list));
  EXPECT_FALSE(TargetGeometry::pointerVisible(overlap, tb, list));

  ASSERT_TRUE(session_->tell(b, "unmap"));
  ASSERT_TRUE(eventually([&] { return !onScreen(b); }));
  const auto off = TargetGeometry::window(*windows_, eb.windowID);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->onScreen);
  ASSERT_TRUE(session_->tell(b, "exit"));
  EXPECT_TRUE(eventually([&] { return !TargetGeometry::window(*windows_, eb.windowID); }));
}

TEST_F(X11Desktop, ResolveAWindow) {
  const pid_t p = client({"ResolveMe", "--title", "Quarterly report", "--geometry", "640x480+50+60"});
  ASSERT_TRUE(eventually([&] { return shown(p).bounds == Rect{50, 60, 640, 480}; }));
  const auto id = shown(p).windowID;
  const auto t = TargetGeometry::resolve(*windows_, *displays_, *workspace_, id);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (CaptureTarget{CaptureTarget::Kind::window, id, displays_->mainDisplayID(), p, "x11_test_client",
                               "ResolveMe", "Quarterly report", Rect{50, 60, 640, 480}, 1.0}));

  ASSERT_TRUE(session_->tell(p, "title "));
  ASSERT_TRUE(eventually([&] { return shown(p).name == ""; }));
  const auto untitled = TargetGeometry::resolve(
      *windows_, *displays_, *workspace_, id, [](int32_t, const Rect&) { return std::optional<std::string>("aside"); });
  EXPECT_EQ(untitled->title, "aside");
}

TEST_F(X11Desktop, DocksAreNoCandidates) {
  const pid_t dock = client({"Panel", "--type", "dock", "--geometry", "1280x40+0+760"});
  const pid_t app = client({"Editor", "--title", "notes", "--geometry", "500x400+200+100"});
  ASSERT_TRUE(eventually([&] { return onScreen(dock) && onScreen(app); }));
  EXPECT_EQ(shown(dock).layer, 20);

  const auto check = [&](TargetEnumerator::Backend backend) {
    const auto r = enumerator().enumerate();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->backend, backend);
    bool sawApp = false;
    for (const auto& t : r->windows) {
      EXPECT_NE(t.pid, dock);
      if (t.pid == app) {
        sawApp = true;
        EXPECT_EQ(t.bundleID, "Editor");
        EXPECT_EQ(t.title, "notes");  // X withholds no titles
        EXPECT_EQ(t.frame, (Rect{200, 100, 500, 400}));
      }
    }
    EXPECT_TRUE(sawApp);
    ASSERT_EQ(r->displays.size(), 1u);
    EXPECT_EQ(r->displays[0].frame, (Rect{0, 0, 1280, 800}));
  };
  check(TargetEnumerator::Backend::windowServer);
  probe_.setGranted(platform::privacy::Permission::screenRecording, true);
  check(TargetEnumerator::Backend::screenCaptureKit);
}

}  // namespace
}  // namespace tal::screen
