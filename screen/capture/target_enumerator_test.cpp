#include "screen/capture/target_enumerator.h"

#include <gtest/gtest.h>

#include "platform/capture/sim_capture_service.h"
#include "platform/display/sim_display_server.h"
#include "platform/privacy/sim_permission_probe.h"
#include "platform/windows/sim_window_list.h"
#include "platform/workspace/sim_workspace.h"

namespace tal::screen {
namespace {

using platform::display::SimDisplayServer;
using platform::privacy::Permission;
using platform::windows::boundsRecord;
using platform::windows::Record;

constexpr int32_t kOwnPid = 4242;

WindowDescriptor candidate() {
  return WindowDescriptor{7, 300, "Editor", "org.example.Editor", "a.txt", Rect{0, 0, 400, 300}, 0, true};
}

template <typename F>
WindowDescriptor changed(F f) {
  auto w = candidate();
  f(w);
  return w;
}

TEST(TargetEnumerator, CandidateRule) {
  struct Case {
    const char* what;
    WindowDescriptor w;
    bool listed;
  };
  const Case cases[] = {
      {"ordinary", candidate(), true},
      {"40 x 40", changed([](auto& w) {
         w.frame = Rect{0, 0, 40, 40};
       }),
       true},
      {"39 x 400", changed([](auto& w) {
         w.frame = Rect{0, 0, 39, 400};
       }),
       false},
      {"400 x 39.9", changed([](auto& w) {
         w.frame = Rect{0, 0, 400, 39.9};
       }),
       false},
      {"layer 3", changed([](auto& w) { w.layer = 3; }), false},
      {"layer -1", changed([](auto& w) { w.layer = -1; }), false},
      {"off screen", changed([](auto& w) { w.onScreen = false; }), false},
      {"the tool's own", changed([](auto& w) { w.pid = kOwnPid; }), false},
      {"the Dock by bundle id", changed([](auto& w) { w.bundleID = "com.apple.dock"; }), false},
      {"Spotlight by bundle id", changed([](auto& w) { w.bundleID = "com.apple.Spotlight"; }), false},
      {"bundle id in other case", changed([](auto& w) { w.bundleID = "com.apple.Dock"; }), true},
      {"Control Center by owner, no bundle id", changed([](auto& w) {
         w.bundleID.reset();
         w.app = "Control Center";
       }),
       false},
      {"owner in other case", changed([](auto& w) {
         w.bundleID.reset();
         w.app = "control center";
       }),
       true},
      {"Menubar by owner, with a bundle id", changed([](auto& w) { w.app = "Menubar"; }), false},
      {"unknown owner", changed([](auto& w) { w.app = "?"; }), true},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetEnumerator::isCandidate(c.w, kOwnPid), c.listed) << c.what;
}

DisplayDescriptor disp(uint32_t id, Rect frame, double scale = 1) {
  return DisplayDescriptor{id, frame, scale};
}

TEST(TargetEnumerator, DisplayOfARectangle) {
  const std::vector<DisplayDescriptor> two{disp(1, {0, 0, 1440, 900}, 2), disp(2, {1440, 0, 1920, 1080})};
  struct Case {
    const char* what;
    Rect rect;
    std::optional<uint32_t> display;
  };
  const Case cases[] = {
      {"across both, centre on the second", {1300, 100, 400, 300}, 2},
      {"across both, centre on the first", {1200, 100, 400, 300}, 1},
      {"centre on the shared edge", {1340, 0, 200, 100}, 2},
      {"centre below both, mostly over the second", {1400, 850, 1000, 400}, 2},
      {"over none", {5000, 5000, 10, 10}, 1},
  };
  for (const auto& c : cases) {
    const auto d = TargetEnumerator::display(c.rect, two);
    ASSERT_TRUE(d) << c.what;
    EXPECT_EQ(d->displayID, c.display) << c.what;
  }
  // Centre below both, equal overlap: the earlier display.
  const std::vector<DisplayDescriptor> even{disp(3, {0, 0, 1000, 1000}), disp(4, {1000, 0, 1000, 1000})};
  EXPECT_EQ(TargetEnumerator::display(Rect{900, 950, 200, 200}, even)->displayID, 3u);
  EXPECT_FALSE(TargetEnumerator::display(Rect{0, 0, 1, 1}, {}));
}

TEST(TargetEnumerator, WindowAndDisplayTargets) {
  SimDisplayServer server;
  server.plug(SimDisplayServer::display(5, 0, 0, 1512, 982, 2));
  const std::vector<DisplayDescriptor> displays{disp(5, {0, 0, 1512, 982}, 2), disp(6, {1512, 0, 1920, 1080})};

  auto w = candidate();
  w.title.reset();
  w.frame = Rect{1600, 100, 500, 400};
  EXPECT_EQ(TargetEnumerator::target(w, displays, server),
            (CaptureTarget{CaptureTarget::Kind::window, 7u, 6, 300, "Editor", "org.example.Editor", "", w.frame, 1}));
  // With no display list: the main display and its mode's scale.
  const auto lonely = TargetEnumerator::target(w, std::vector<DisplayDescriptor>{}, server);
  EXPECT_EQ(lonely.displayID, 5u);
  EXPECT_EQ(lonely.backingScale, 2.0);

  EXPECT_EQ(TargetEnumerator::target(displays[1]),
            (CaptureTarget{CaptureTarget::Kind::display, std::nullopt, 6, 0, "", std::nullopt, "Display 6",
                           Rect{1512, 0, 1920, 1080}, 1}));
  EXPECT_EQ(TargetEnumerator::target(disp(1, {0, 0, 1, 1})).title, "Display 1");

  const std::vector<WindowDescriptor> windows{candidate(), changed([](auto& x) { x.layer = 3; }),
                                              changed([](auto& x) { x.windowID = 8; })};
  const auto targets = TargetEnumerator::targets(windows, displays, kOwnPid, server);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].windowID, 7u);
  EXPECT_EQ(targets[1].windowID, 8u);
}

TEST(TargetEnumerator, DescriptorsOfShareableContent) {
  using platform::capture::RunningApplication;
  using platform::capture::Window;
  const Window owned{11, RunningApplication{300, "org.example.Editor", "Editor"}, "doc", {1, 2, 300, 400}, 0, true};
  EXPECT_EQ(TargetEnumerator::descriptor(owned),
            (WindowDescriptor{11, 300, "Editor", "org.example.Editor", "doc", Rect{1, 2, 300, 400}, 0, true}));
  const Window orphan{12, std::nullopt, std::nullopt, {0, 0, 50, 50}, 25, false};
  EXPECT_EQ(TargetEnumerator::descriptor(orphan),
            (WindowDescriptor{12, 0, "?", std::nullopt, std::nullopt, Rect{0, 0, 50, 50}, 25, false}));

  SimDisplayServer server;
  server.plug(SimDisplayServer::display(3, 0, 0, 1512, 982, 2));
  server.setMode(3, platform::display::DisplayMode{3024, 1964, 1512, 983});  // unrounded ratio
  const auto d = TargetEnumerator::descriptor(platform::capture::Display{3, {0, 0, 1512, 982}, 1512, 982}, server);
  EXPECT_EQ(d.displayID, 3u);
  EXPECT_EQ(d.frame, (Rect{0, 0, 1512, 982}));
  EXPECT_EQ(d.backingScale, 2.0);
}

Record wsRecord() {
  return Record{
      {"kCGWindowNumber", 21},          {"kCGWindowOwnerPID", 300},   {"kCGWindowBounds", boundsRecord(5, 6, 700, 500)},
      {"kCGWindowOwnerName", "Editor"}, {"kCGWindowName", "doc"},     {"kCGWindowLayer", 0},
      {"kCGWindowAlpha", 0.0},          {"kCGWindowIsOnscreen", true}};
}

TEST(WindowServerDescriptor, MissingAndWrongTypedKeys) {
  platform::workspace::SimWorkspace ws;
  ws.applications.push_back({300, "org.example.Editor", "Editor", false});
  const WindowDescriptor complete{21, 300, "Editor", std::nullopt, "doc", Rect{5, 6, 700, 500}, 0, true};
  auto without = [](std::string key) {
    auto r = wsRecord();
    r.erase(key);
    return r;
  };
  auto descriptorWith = [&](auto f) {
    auto d = complete;
    f(d);
    return std::optional(d);
  };
  struct Case {
    const char* what;
    Record record;
    std::optional<WindowDescriptor> d;
  };
  const Case cases[] = {
      {"complete (alpha 0 is not read)", wsRecord(), complete},
      {"no number", without("kCGWindowNumber"), std::nullopt},
      {"no pid", without("kCGWindowOwnerPID"), std::nullopt},
      {"no bounds", without("kCGWindowBounds"), std::nullopt},
      {"no owner", without("kCGWindowOwnerName"), descriptorWith([](auto& d) { d.app = "?"; })},
      {"no title", without("kCGWindowName"), descriptorWith([](auto& d) { d.title.reset(); })},
      {"no layer", without("kCGWindowLayer"), complete},
      {"no on-screen flag", without("kCGWindowIsOnscreen"), descriptorWith([](auto& d) { d.onScreen = false; })},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowServer::descriptor(c.record, nullptr), c.d) << c.what;
  EXPECT_EQ(WindowServer::descriptor(wsRecord(), &ws)->bundleID, "org.example.Editor");
  ws.applications[0].terminated = true;
  EXPECT_EQ(WindowServer::descriptor(wsRecord(), &ws)->bundleID, std::nullopt);
}

// Every read of an enumeration moves time on by 1.5 ms.
class SteppingClock final : public tal::base::Clock {
 public:
  int64_t monotonicNanos() const override { return now_ += 1'500'000; }
  int64_t wallNanos() const override { return now_; }

 private:
  mutable int64_t now_ = 0;
};

class Enumerate : public ::testing::Test {
 protected:
  void SetUp() override {
    displays.plug(SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
    ws.applications.push_back({300, "org.example.Editor", "Editor", false});
    ws.applications.push_back({301, "com.apple.dock", "Dock", false});
    desk.open({.pid = 301, .owner = "Dock", .bounds = {0, 850, 1440, 50}, .layer = 20});
    desk.open({.pid = 302, .owner = "Control Center", .bounds = {0, 0, 300, 300}});
    desk.open({.pid = 300, .owner = "Editor", .bounds = {10, 10, 800, 600}});
    desk.open({.pid = kOwnPid, .owner = "lumetra", .bounds = {0, 0, 200, 200}});
  }
  TargetEnumerator enumerator() {
    return TargetEnumerator(TargetEnumerator::Sources{probe, capture, desk, displays, ws, clock, kOwnPid});
  }
  platform::privacy::SimPermissionProbe probe;
  platform::capture::SimCaptureService capture;
  platform::windows::SimWindowList desk;
  SimDisplayServer displays;
  platform::workspace::SimWorkspace ws;
  SteppingClock clock;
};

TEST_F(Enumerate, WithoutPermissionFromTheWindowListAlone) {
  const auto r = enumerator().enumerate();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->backend, TargetEnumerator::Backend::windowServer);
  EXPECT_EQ(rawValue(r->backend), "windowServer");
  EXPECT_EQ(capture.queries(), 0);  // never asked: it would prompt
  ASSERT_EQ(r->windows.size(), 1u);
  EXPECT_EQ(r->windows[0].app, "Editor");
  EXPECT_EQ(r->windows[0].bundleID, "org.example.Editor");
  EXPECT_EQ(r->windows[0].title, "");  // titles withheld
  ASSERT_EQ(r->displays.size(), 1u);
  EXPECT_EQ(r->displays[0].title, "Display 1");
  EXPECT_DOUBLE_EQ(r->elapsedMs, 1.5);
}

TEST_F(Enumerate, WithPermissionFromTheShareableContent) {
  probe.setGranted(Permission::screenRecording, true);
  using platform::capture::RunningApplication;
  using platform::capture::Window;
  capture.setContent(platform::capture::ShareableContent{
      {Window{31, RunningApplication{301, "com.apple.dock", "Dock"}, std::nullopt, {0, 0, 1440, 900}, 0, true},
       Window{32, RunningApplication{300, "org.example.Editor", "Editor"}, "doc", {10, 10, 800, 600}, 0, true},
       Window{33, std::nullopt, "orphan", {10, 10, 800, 600}, 0, true}},
      {platform::capture::Display{1, {0, 0, 1440, 900}, 1440, 900}},
      {}});
  const auto r = enumerator().enumerate();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->backend, TargetEnumerator::Backend::screenCaptureKit);
  EXPECT_EQ(rawValue(r->backend), "screenCaptureKit");
  EXPECT_EQ(capture.lastQuery()->excludeDesktopWindows, true);
  EXPECT_EQ(capture.lastQuery()->onScreenWindowsOnly, true);
  ASSERT_EQ(r->windows.size(), 2u);
  EXPECT_EQ(r->windows[0].title, "doc");
  EXPECT_EQ(r->windows[0].backingScale, 2.0);
  EXPECT_EQ(r->windows[1].pid, 0);
  EXPECT_EQ(r->windows[1].app, "?");
  ASSERT_EQ(r->displays.size(), 1u);
  EXPECT_EQ(r->displays[0].backingScale, 2.0);

  const platform::capture::CaptureError declined{"The user declined.", "SCStreamErrorDomain", -3801};
  capture.failWith(declined);
  const auto failed = enumerator().enumerate();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), declined);  // passed on unchanged, no fallback
}

}  // namespace
}  // namespace tal::screen
