#include "screen/capture/window_geometry.h"

#include <gtest/gtest.h>

#include "platform/display/sim_display_server.h"
#include "platform/windows/sim_window_list.h"
#include "platform/workspace/sim_workspace.h"

namespace tal::screen {
namespace {

using platform::display::SimDisplayServer;
using platform::windows::boundsRecord;
using platform::windows::Record;
using platform::windows::SimWindow;
using platform::windows::SimWindowList;
using TargetGeometry::WindowEntry;

Record full() {
  return Record{{"kCGWindowNumber", 42},        {"kCGWindowBounds", boundsRecord(10, 20, 300, 200)},
                {"kCGWindowOwnerPID", 77},      {"kCGWindowOwnerName", "Editor"},
                {"kCGWindowName", "notes.txt"}, {"kCGWindowLayer", 3},
                {"kCGWindowAlpha", 0.75},       {"kCGWindowIsOnscreen", true}};
}

Record with(Record r, const std::string& key, std::optional<platform::windows::Value> v) {
  r.erase(key);
  if (v) r.emplace(key, *v);
  return r;
}

TEST(WindowEntry, MissingAndWrongTypedKeys) {
  const WindowEntry complete{42, 77, "Editor", "notes.txt", 3, 0.75, Rect{10, 20, 300, 200}, true};
  auto entryWith = [&](auto change) {
    WindowEntry e = complete;
    change(e);
    return std::optional(e);
  };
  struct Case {
    const char* what;
    Record record;
    std::optional<WindowEntry> entry;
  };
  const Case cases[] = {
      {"complete", full(), complete},
      {"no number", with(full(), "kCGWindowNumber", std::nullopt), std::nullopt},
      {"number as text", with(full(), "kCGWindowNumber", "42"), std::nullopt},
      {"negative number", with(full(), "kCGWindowNumber", -1), std::nullopt},
      {"no bounds", with(full(), "kCGWindowBounds", std::nullopt), std::nullopt},
      {"bounds not a record", with(full(), "kCGWindowBounds", "{0,0,1,1}"), std::nullopt},
      {"bounds without width", with(full(), "kCGWindowBounds", Record{{"X", 0}, {"Y", 0}, {"Height", 1}}),
       std::nullopt},
      {"no pid", with(full(), "kCGWindowOwnerPID", std::nullopt), entryWith([](auto& e) { e.pid = 0; })},
      {"no owner", with(full(), "kCGWindowOwnerName", std::nullopt), entryWith([](auto& e) { e.owner = ""; })},
      {"owner as number", with(full(), "kCGWindowOwnerName", 5), entryWith([](auto& e) { e.owner = ""; })},
      {"no title", with(full(), "kCGWindowName", std::nullopt), entryWith([](auto& e) { e.name.reset(); })},
      {"no layer", with(full(), "kCGWindowLayer", std::nullopt), entryWith([](auto& e) { e.layer = 0; })},
      {"layer as text", with(full(), "kCGWindowLayer", "3"), entryWith([](auto& e) { e.layer = 0; })},
      {"no alpha", with(full(), "kCGWindowAlpha", std::nullopt), entryWith([](auto& e) { e.alpha = 1.0; })},
      {"alpha as boolean", with(full(), "kCGWindowAlpha", false), entryWith([](auto& e) { e.alpha = 1.0; })},
      {"no on-screen flag", with(full(), "kCGWindowIsOnscreen", std::nullopt),
       entryWith([](auto& e) { e.onScreen = false; })},
      {"on-screen as number", with(full(), "kCGWindowIsOnscreen", 1), entryWith([](auto& e) { e.onScreen = false; })},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetGeometry::entry(c.record), c.entry) << c.what;
}

TEST(WindowList, OnScreenWindowsAndWindowByID) {
  SimWindowList desk;
  const auto back = desk.open(SimWindow{.pid = 10, .owner = "Back", .bounds = {0, 0, 500, 500}});
  const auto hidden = desk.open(SimWindow{.pid = 11, .owner = "Hidden", .bounds = {0, 0, 50, 50}});
  desk.unmap(hidden);
  desk.open(SimWindow{.pid = 1, .owner = "Finder", .bounds = {0, 0, 1440, 900}, .desktopElement = true});
  desk.insertRecord(Record{{"kCGWindowNumber", 5}});  // unreadable: skipped
  const auto front = desk.open(SimWindow{.pid = 12, .owner = "Front", .bounds = {10, 10, 100, 100}});

  const auto list = TargetGeometry::onScreenWindows(desk);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].windowID, front);
  EXPECT_EQ(list[1].windowID, back);

  const auto h = TargetGeometry::window(desk, hidden);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->onScreen);
  EXPECT_FALSE(TargetGeometry::window(desk, 5));  // a record without bounds is no entry
  EXPECT_FALSE(TargetGeometry::window(desk, 999));

  desk.setFailing(true);
  EXPECT_TRUE(TargetGeometry::onScreenWindows(desk).empty());
  EXPECT_FALSE(TargetGeometry::window(desk, back));
}

TEST(WindowGeometry, ContainsIsHalfOpen) {
  const Rect r{0, 0, 100, 100};
  struct Case {
    Point p;
    bool inside;
  };
  for (const Case c : {Case{{0, 0}, true}, Case{{100, 50}, false}, Case{{50, 100}, false}, Case{{99.999, 99.999}, true},
                       Case{{-0.001, 50}, false}}) {
    EXPECT_EQ(TargetGeometry::contains(r, c.p), c.inside) << c.p.x << "," << c.p.y;
  }
  EXPECT_TRUE(TargetGeometry::contains(Rect{100, 100, -100, -100}, Point{0, 0}));  // standardised
}

WindowEntry win(uint32_t id, int32_t pid, Rect bounds, int64_t layer = 0, double alpha = 1.0) {
  return WindowEntry{id, pid, "App" + std::to_string(pid), std::nullopt, layer, alpha, bounds, true};
}

TEST(WindowGeometry, TopWindowPassesOverFloatingAndInvisibleWindows) {
  const std::vector<WindowEntry> list{
      win(1, 100, {0, 0, 1440, 24}, 25),    // a menu-bar item
      win(2, 101, {0, 0, 400, 400}, 0, 0),  // fully transparent
      win(3, 102, {0, 0, 800, 600}),        // ordinary
      win(4, 103, {0, 0, 1440, 900}),
  };
  EXPECT_EQ(TargetGeometry::topWindow({10, 10}, list)->windowID, 3u);
  EXPECT_EQ(TargetGeometry::topWindow({10, 10}, list, 1u)->windowID, 1u);
  EXPECT_EQ(TargetGeometry::topWindow({10, 10}, list, 2u)->windowID, 2u);
  EXPECT_EQ(TargetGeometry::topWindow({900, 10}, list)->windowID, 4u);
  EXPECT_FALSE(TargetGeometry::topWindow({2000, 10}, list));
  EXPECT_EQ(TargetGeometry::topWindow({10, 10}, std::vector{win(5, 1, {0, 0, 9, 9}, 19, 0.02)}, std::nullopt),
            std::nullopt);  // the point is outside it
  EXPECT_EQ(TargetGeometry::topWindow({1, 1}, std::vector{win(5, 1, {0, 0, 9, 9}, 20)}), std::nullopt);
  EXPECT_EQ(TargetGeometry::topWindow({1, 1}, std::vector{win(5, 1, {0, 0, 9, 9}, -1)}), std::nullopt);
  EXPECT_EQ(TargetGeometry::topWindow({1, 1}, std::vector{win(5, 1, {0, 0, 9, 9}, 0, 0.01)}), std::nullopt);
}

TEST(WindowGeometry, PointerVisibility) {
  const std::vector<WindowEntry> list{
      win(9, 200, {0, 0, 1440, 24}, 25),    // menu bar
      win(8, 201, {0, 876, 1440, 24}, 20),  // dock
      win(7, 202, {100, 100, 200, 200}),    // another application over the target
      win(6, 203, {0, 0, 800, 600}),        // the target window
  };
  const CaptureTarget window{CaptureTarget::Kind::window, 6u, 1, 203, "App", std::nullopt, "", {0, 0, 800, 600}, 2};
  const CaptureTarget display{
      CaptureTarget::Kind::display, std::nullopt, 1, 0, "", std::nullopt, "Display 1", {0, 0, 1440, 900}, 2};
  const CaptureTarget area{CaptureTarget::Kind::area, std::nullopt, 1, 0, "", std::nullopt, "", {50, 50, 300, 300}, 2};
  struct Case {
    const char* what;
    const CaptureTarget& target;
    Point p;
    bool visible;
  };
  const Case cases[] = {
      {"window, over itself", window, {50, 50}, true},
      {"window, covered by another application", window, {150, 150}, false},
      {"window, outside its frame", window, {900, 50}, false},
      {"window, under the menu bar (passed over)", window, {10, 10}, true},
      {"display, over an ordinary window", display, {150, 150}, true},
      {"display, over the bare desktop", display, {1000, 700}, false},
      {"display, over the dock alone", display, {1000, 880}, false},
      {"area, covered", area, {150, 150}, true},
      {"area, over the bare desktop inside it", area, {349, 349}, true},
      {"area, outside", area, {350, 50}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(TargetGeometry::pointerVisible(c.p, c.target, list), c.visible) << c.what;
}

TEST(WindowGeometry, TargetRelativeRoundsHalfAwayFromZero) {
  struct Case {
    Point p;
    Rect frame;
    TargetGeometry::IntPoint rel;
  };
  const Case cases[] = {
      {{10.5, 20.49}, {0, 0, 10, 10}, {11, 20}},
      {{-0.5, 0}, {0, 0, 10, 10}, {-1, 0}},
      {{100, 100}, {40.25, 60.5, 10, 10}, {60, 40}},  // 59.75 and 39.5
  };
  for (const auto& c : cases) EXPECT_EQ(TargetGeometry::targetRelative(c.p, c.frame), c.rel);
}

TEST(WindowGeometry, OverExcludedWindow) {
  const std::vector<WindowEntry> list{win(1, 66, {0, 0, 100, 100}), win(2, 10, {0, 0, 500, 500}),
                                      win(3, 66, {0, 0, 1000, 1000})};
  const auto mine = [](int32_t pid) { return pid == 66; };
  EXPECT_TRUE(TargetGeometry::overExcludedWindow({50, 50}, list, mine));
  EXPECT_FALSE(TargetGeometry::overExcludedWindow({200, 200}, list, mine));  // behind window 2
  EXPECT_TRUE(TargetGeometry::overExcludedWindow({700, 700}, list, mine));
}

class Resolve : public ::testing::Test {
 protected:
  void SetUp() override {
    displays.plug(SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
    displays.plug(SimDisplayServer::display(2, 1440, 0, 1920, 1080, 1));
    ws.applications.push_back({500, "org.example.Editor", "Editor", false});
    ws.applications.push_back({501, "org.example.Gone", "Gone", true});
  }
  SimWindowList desk;
  SimDisplayServer displays;
  platform::workspace::SimWorkspace ws;
};

TEST_F(Resolve, AWindowIntoATarget) {
  const auto id = desk.open(SimWindow{.pid = 500, .owner = "Editor", .title = "a.txt", .bounds = {1500, 10, 800, 600}});
  const auto t = TargetGeometry::resolve(desk, displays, ws, id);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (CaptureTarget{CaptureTarget::Kind::window, id, 2, 500, "Editor", "org.example.Editor", "a.txt",
                               Rect{1500, 10, 800, 600}, 1.0}));
  EXPECT_FALSE(TargetGeometry::resolve(desk, displays, ws, id + 1));
}

TEST_F(Resolve, TitleFallbackAndEndedProcesses) {
  const auto untitled = desk.open(SimWindow{.pid = 500, .owner = "Editor", .title = "", .bounds = {0, 0, 10, 10}});
  const auto gone = desk.open(SimWindow{.pid = 501, .owner = "Gone", .bounds = {0, 0, 10, 10}});
  int calls = 0;
  const TargetGeometry::FallbackTitle fallback = [&](int32_t pid, const Rect& bounds) -> std::optional<std::string> {
    ++calls;
    EXPECT_EQ(bounds, (Rect{0, 0, 10, 10}));
    if (pid == 501) return std::nullopt;
    return "from accessibility";
  };
  EXPECT_EQ(TargetGeometry::resolve(desk, displays, ws, untitled, fallback)->title, "from accessibility");
  EXPECT_EQ(TargetGeometry::resolve(desk, displays, ws, untitled)->title, "");
  const auto g = TargetGeometry::resolve(desk, displays, ws, gone, fallback);
  EXPECT_EQ(g->title, "");
  EXPECT_EQ(g->bundleID, std::nullopt);  // the process has ended
  EXPECT_EQ(g->displayID, 1u);
  EXPECT_EQ(g->backingScale, 2.0);
  EXPECT_EQ(calls, 2);
}

TEST_F(Resolve, UpdatedFollowsTheBounds) {
  const CaptureTarget t{
      CaptureTarget::Kind::window, 9u, 1, 500, "Editor", "org.example.Editor", "a", {0, 0, 10, 10}, 2};
  auto moved = TargetGeometry::updated(displays, t, Rect{1500, 100, 300, 200});
  EXPECT_EQ(moved.frame, (Rect{1500, 100, 300, 200}));
  EXPECT_EQ(moved.displayID, 2u);
  EXPECT_EQ(moved.backingScale, 1.0);
  moved.frame = t.frame;
  moved.displayID = t.displayID;
  moved.backingScale = t.backingScale;
  EXPECT_EQ(moved, t);  // everything else stays
}

CaptureTarget sized(Rect frame, uint32_t display = 1, double scale = 2) {
  return CaptureTarget{CaptureTarget::Kind::window, 1u, display, 1, "A", std::nullopt, "", frame, scale};
}

TEST(GeometrySnapshot, WholePoints) {
  EXPECT_EQ(GeometrySnapshot::from(sized({10.4, -0.5, 1919.6, 1080.4})), (GeometrySnapshot{1920, 1080, 2, 1, 10, -1}));
}

TEST(GeometrySnapshot, TransitionReasons) {
  const GeometrySnapshot base{800, 600, 2, 1, 10, 10};
  struct Case {
    GeometrySnapshot next;
    std::optional<std::string_view> reason;
  };
  const Case cases[] = {
      {base, std::nullopt},
      {{800, 600, 2, 1, 11, 10}, "move"},
      {{801, 600, 2, 1, 11, 10}, "resize"},  // a resize and a move together
      {{800, 600, 2, 2, 10, 10}, "display-change"},
      {{900, 600, 2, 2, 10, 10}, "display-change"},  // with a resize
      {{800, 600, 2.0000001, 1, 10, 10}, "display-change"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.next.transitionReason(base), c.reason);
}

TEST(TransitionEmitter, VideoMovesAreRateLimited) {
  constexpr uint64_t ms = 1'000'000;
  const GeometrySnapshot a{800, 600, 2, 1, 0, 0};
  TransitionEmitter e(a);
  EXPECT_EQ(e.lastMoveNs(), 0u);

  // A video move with no move before it is reported.
  EXPECT_EQ(e.observe({800, 600, 2, 1, 5, 0}, 1000 * ms, true), "move");
  EXPECT_EQ(e.lastMoveNs(), 1000 * ms);
  // 100 ms later: dropped, and the last reported geometry stays.
  EXPECT_EQ(e.observe({800, 600, 2, 1, 9, 0}, 1100 * ms, true), std::nullopt);
  EXPECT_EQ(e.last().originX, 5);
  // 300 ms after the first: reported.
  EXPECT_EQ(e.observe({800, 600, 2, 1, 9, 0}, 1300 * ms, true), "move");
  // A polled move 10 ms later is always reported.
  EXPECT_EQ(e.observe({800, 600, 2, 1, 12, 0}, 1310 * ms, false), "move");
  EXPECT_EQ(e.lastMoveNs(), 1310 * ms);
  // Resizes and display changes pass at once and leave the move time alone.
  EXPECT_EQ(e.observe({900, 600, 2, 1, 12, 0}, 1315 * ms, true), "resize");
  EXPECT_EQ(e.observe({900, 600, 1, 2, 12, 0}, 1316 * ms, true), "display-change");
  EXPECT_EQ(e.lastMoveNs(), 1310 * ms);
  EXPECT_EQ(e.observe({900, 600, 1, 2, 12, 0}, 2000 * ms, true), std::nullopt);  // no change
  // A clock that went backwards does not hold a move back.
  EXPECT_EQ(e.observe({900, 600, 1, 2, 13, 0}, 1000 * ms, true), "move");
}

}  // namespace
}  // namespace tal::screen
