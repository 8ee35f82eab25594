#include "screen/capture/geometry_watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/display/sim_display_server.h"
#include "platform/windows/sim_window_list.h"
#include "screen/capture/fake_watch_host.h"

namespace tal::screen {
namespace {

using Kind = CaptureTarget::Kind;
using platform::display::SimDisplayServer;
using platform::windows::SimWindow;
using platform::windows::SimWindowList;
using tal::screen::testing::FakeWatchHost;

constexpr int64_t kMs = 1'000'000;

struct Lost {
  Kind kind;
  std::string reason;
  bool stopping;
  bool operator==(const Lost&) const = default;
};

class GeometryWatchTest : public ::testing::Test {
 public:
  GeometryWatchTest() {
    displays.plug(SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
    displays.plug(SimDisplayServer::display(2, 1440, 0, 1920, 1080, 1));
  }

  // A window on the first display and its target as the start resolved it.
  uint32_t openWindow(Rect frame = {100, 100, 800, 600}) {
    const uint32_t id = windows.open(SimWindow{.pid = 42,
                                               .owner = std::string("Editor"),
                                               .title = std::string("Notes"),
                                               .bounds = {frame.x, frame.y, frame.width, frame.height}});
    CaptureTarget t;
    t.kind = Kind::window;
    t.windowID = id;
    t.displayID = 1;
    t.pid = 42;
    t.app = "Editor";
    t.title = "Notes";
    t.frame = frame;
    t.backingScale = 2;
    source.target_ = t;
    source.configured_ = PixelSize{NativeSize::evenCeil(frame.w() * 2), NativeSize::evenCeil(frame.h() * 2)};
    subject = {CaptureSubject::Window{id}};
    return id;
  }

  void displayTake(uint32_t id) {
    const auto b = displays.displayBounds(id);
    CaptureTarget t;
    t.kind = Kind::display;
    t.displayID = id;
    t.app = "Display";
    t.frame = {b.x, b.y, b.width, b.height};
    t.backingScale = DisplayScale::backingScale(displays, id);
    source.target_ = t;
    source.configured_ = PixelSize{NativeSize::evenCeil(b.width * t.backingScale),
                                   NativeSize::evenCeil(b.height * t.backingScale)};
    subject = {CaptureSubject::Display{id}};
  }

  // An area of the second display, from its top-left corner.
  void areaTake(Rect sourceRect) {
    ResolvedArea area;
    area.displayID = 2;
    area.sourceRect = sourceRect;
    area.globalRect = {1440 + sourceRect.x, sourceRect.y, sourceRect.width, sourceRect.height};
    area.scale = 1;
    area.output = {NativeSize::evenCeil(sourceRect.width), NativeSize::evenCeil(sourceRect.height)};
    source.area_ = area;
    CaptureTarget t;
    t.kind = Kind::area;
    t.displayID = 2;
    t.app = "Area";
    t.frame = area.globalRect;
    t.backingScale = 1;
    source.target_ = t;
    source.configured_ = area.output;
    subject = {CaptureSubject::Area{{2, area.globalRect}}};
  }

  void begin(bool withGeometry = true) {
    if (!watch) {
      watch = std::make_unique<GeometryWatch>(GeometryWatch::Environment{*queue, windows, displays, scheduler.clock()},
                                              source, owner, subject, config);
    }
    watch->beginGeometryWatch(
        [this](const CaptureTarget& t, uint64_t at) { changes.emplace_back(t, at); },
        withGeometry ? GeometryWatch::OnGeometry([this](const TargetGeometryEvent& e) { events.push_back(e); })
                     : GeometryWatch::OnGeometry(),
        [this](Kind kind, const std::string& reason, bool stopping) { lost.push_back({kind, reason, stopping}); });
  }

  void runFor(int64_t ms) { scheduler.runFor(ms * kMs); }
  uint64_t now() { return static_cast<uint64_t>(scheduler.now()); }

  base::VirtualScheduler scheduler;
  std::unique_ptr<base::VirtualQueue> queue = scheduler.makeQueue("lab.talvane.lumetra.capture");
  SimWindowList windows;
  SimDisplayServer displays;
  FakeWatchHost source;
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  CaptureSubject subject{CaptureSubject::Synthetic{{640, 480}}};
  ScreenSourceConfig config;
  std::unique_ptr<GeometryWatch> watch;

  std::vector<std::pair<CaptureTarget, uint64_t>> changes;
  std::vector<TargetGeometryEvent> events;
  std::vector<Lost> lost;
};

TEST_F(GeometryWatchTest, SmallMovesAreIgnoredAndTheFastPollReportsFirst) {
  const auto id = openWindow();
  const uint64_t start = now();
  begin();
  ASSERT_EQ(events.size(), 1u) << "the target as the watch begins";
  EXPECT_EQ(events[0], (TargetGeometryEvent{Kind::window, {100, 100, 800, 600}, 1, 2, true}));

  windows.move(id, 100.4, 100);
  runFor(1000);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(watch->transitions().empty());
  EXPECT_TRUE(changes.empty());

  // Past the geometry poll at 1.5 s: the window-frame poll at 1.6 s sees the move first.
  runFor(550);
  windows.move(id, 100.6, 100);
  runFor(100);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (TargetGeometryEvent{Kind::window, {100.6, 100, 800, 600}, 1, 2, true}));
  EXPECT_TRUE(watch->transitions().empty()) << "the fast poll records nothing";
  EXPECT_EQ(source.target_->frame.x, 100);

  runFor(350);  // the geometry poll at 2.0 s
  EXPECT_EQ(events.size(), 2u) << "nothing new to report";
  ASSERT_EQ(watch->transitions().size(), 1u);
  const auto& t = watch->transitions()[0];
  EXPECT_EQ(t.atHostNs, start + 2000 * kMs);
  EXPECT_EQ(t.change, GeometryChange(GeometryChange::moved));
  EXPECT_EQ(t.to.frame, (Rect{100.6, 100, 800, 600}));
  EXPECT_EQ(t.newOutput, std::nullopt);
  EXPECT_TRUE(source.updates_.empty()) << "a move keeps the output size";
  EXPECT_EQ(source.target_, t.to);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], std::make_pair(t.to, t.atHostNs));

  // Hidden and shown again: the fast poll reports the on-screen flag, the target is unchanged.
  windows.unmap(id);
  runFor(100);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_FALSE(events[2].onScreen);
  EXPECT_EQ(watch->transitions().size(), 1u);
}

TEST_F(GeometryWatchTest, DragToADisplayOfAnotherScale) {
  const auto id = openWindow();
  begin();
  windows.move(id, 1600, 100);
  runFor(500);  // geometry poll; frame polls at 100 ms steps came first
  ASSERT_EQ(watch->transitions().size(), 1u);
  const auto& t = watch->transitions()[0];
  EXPECT_EQ(t.change, GeometryChange(GeometryChange::moved | GeometryChange::display | GeometryChange::scale));
  EXPECT_EQ(t.to.displayID, 2u);
  EXPECT_EQ(t.to.backingScale, 1);
  EXPECT_EQ(source.updates_, std::vector<PixelSize>({{800, 600}}));
  EXPECT_EQ(t.newOutput, (PixelSize{800, 600}));
  EXPECT_EQ(source.configured_, (PixelSize{800, 600}));
  // The fast poll keeps the display of the last event; the geometry poll tells the new one.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (TargetGeometryEvent{Kind::window, {1600, 100, 800, 600}, 2, 1, true}));
}

TEST_F(GeometryWatchTest, SameFrameOnAnotherDisplayAndTheExactLogLine) {
  openWindow();
  source.anchor_ = ClockAnchor{static_cast<uint64_t>(scheduler.now()) - 750 * kMs, {}};
  begin();
  // The first display gives way to one at the same place with another scale.
  displays.unplug(1);
  displays.plug(SimDisplayServer::display(3, 0, 0, 1440, 900, 1));
  runFor(500);
  ASSERT_EQ(watch->transitions().size(), 1u);
  const auto& t = watch->transitions()[0];
  EXPECT_EQ(t.change, GeometryChange(GeometryChange::display | GeometryChange::scale));
  EXPECT_EQ(t.newOutput, (PixelSize{800, 600}));
  ASSERT_EQ(source.logs_.size(), 1u);
  EXPECT_EQ(source.logs_[0],
            "geometry @1250 ms: display+scale — window 100 Editor \"Notes\" 800x600 pt @100,100 on disp_1 ×2.0 → "
            "window 100 Editor \"Notes\" 800x600 pt @100,100 on disp_3 ×1.0");
  EXPECT_EQ(events.back(), (TargetGeometryEvent{Kind::window, {100, 100, 800, 600}, 3, 1, true}));

  // Without an anchor the time reads 0.
  source.anchor_.reset();
  windows.move(100, 200, 100);
  runFor(500);
  ASSERT_EQ(source.logs_.size(), 2u);
  EXPECT_EQ(source.logs_[1].rfind("geometry @0 ms: moved — ", 0), 0u) << source.logs_[1];
}

TEST_F(GeometryWatchTest, ResizesAndTheStreamsAnswer) {
  const auto id = openWindow({100, 100, 801.3, 600});  // 1604x1200 px
  source.anchor_ = ClockAnchor{static_cast<uint64_t>(scheduler.now()), {}};
  begin();

  // 1603.8 px wide still rounds up to 1604: recorded, nothing asked of the stream.
  windows.resize(id, 801.9, 600);
  runFor(500);
  ASSERT_EQ(watch->transitions().size(), 1u);
  EXPECT_EQ(watch->transitions()[0].change, GeometryChange(GeometryChange::resized));
  EXPECT_EQ(watch->transitions()[0].newOutput, std::nullopt);
  EXPECT_TRUE(source.updates_.empty());

  // A real resize: the stream is asked, and its answer, from another thread, lands in the transition.
  windows.resize(id, 1000, 700);
  runFor(500);
  ASSERT_EQ(watch->transitions().size(), 2u);
  EXPECT_EQ(source.updates_, std::vector<PixelSize>({{2000, 1400}}));
  EXPECT_EQ(watch->transitions()[1].newOutput, (PixelSize{2000, 1400}));
  std::thread([&] { source.answers_[0](std::nullopt); }).join();
  EXPECT_FALSE(watch->transitions()[1].reconfigured) << "only on the capture queue";
  scheduler.runReady();
  EXPECT_TRUE(watch->transitions()[1].reconfigured);
  EXPECT_EQ(watch->transitions()[1].reconfigureError, std::nullopt);
  EXPECT_EQ(source.logs_.back(), "geometry: updateConfiguration → 2000x1400 ok");

  // A refused update: logged, kept in its own transition; the next size is still asked for.
  windows.resize(id, 640, 480);
  runFor(500);
  windows.resize(id, 500, 480);
  runFor(500);
  ASSERT_EQ(watch->transitions().size(), 4u);
  ASSERT_EQ(source.answers_.size(), 3u);
  const ErrorInfo refused{"The operation couldn't be completed.", "talvane.capture", -3805};
  source.answers_[1](refused);
  scheduler.runReady();
  const auto& t = watch->transitions()[2];
  EXPECT_FALSE(t.reconfigured);
  EXPECT_EQ(t.reconfigureError, describe(refused));
  EXPECT_FALSE(watch->transitions()[3].reconfigured);
  EXPECT_EQ(watch->transitions()[3].reconfigureError, std::nullopt);
  EXPECT_EQ(source.logs_.back(),
            "geometry: updateConfiguration → 1280x960 FAILED: The operation couldn't be completed. [talvane.capture "
            "-3805]");
  EXPECT_EQ(source.configured_, (PixelSize{1000, 960})) << "the size most recently asked for";

  // An answer that comes after the source is gone does nothing.
  owner.reset();
  source.answers_[2](std::nullopt);
  scheduler.runReady();
  EXPECT_FALSE(watch->transitions()[3].reconfigured);
}

TEST_F(GeometryWatchTest, WithoutAStreamNothingIsAsked) {
  const auto id = openWindow();
  source.hasStream_ = false;
  begin();
  windows.resize(id, 1000, 700);
  runFor(500);
  ASSERT_EQ(watch->transitions().size(), 1u);
  EXPECT_EQ(watch->transitions()[0].newOutput, std::nullopt);
  EXPECT_TRUE(source.updates_.empty());
}

TEST_F(GeometryWatchTest, AClosedWindowIsReportedOnceAndTheTakeGoesOn) {
  const auto id = openWindow();
  begin();
  runFor(200);
  windows.close(id);
  runFor(300);
  EXPECT_EQ(lost, std::vector<Lost>({{Kind::window, "window-closed", false}}));
  EXPECT_EQ(watch->targetGoneAtHostNs(), now());
  EXPECT_EQ(source.logs_, std::vector<std::string>({"geometry: window 100 no longer exists"}));
  EXPECT_TRUE(source.stops_.empty());
  const auto gone = watch->targetGoneAtHostNs();
  runFor(2000);
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_EQ(source.logs_.size(), 1u);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(watch->transitions().empty());
  EXPECT_EQ(watch->targetGoneAtHostNs(), gone);
}

TEST_F(GeometryWatchTest, AWindowThatComesBackIsFollowedAgain) {
  const auto id = openWindow();
  begin();
  windows.setFailing(true);  // an unreadable list counts as a vanished window
  runFor(500);
  EXPECT_EQ(lost, std::vector<Lost>({{Kind::window, "window-closed", false}}));
  const auto gone = watch->targetGoneAtHostNs();
  ASSERT_TRUE(gone);

  windows.setFailing(false);
  windows.move(id, 300, 200);
  runFor(500);
  EXPECT_EQ(lost.size(), 1u);
  EXPECT_EQ(watch->targetGoneAtHostNs(), gone) << "never cleared";
  ASSERT_EQ(watch->transitions().size(), 1u);
  EXPECT_EQ(watch->transitions()[0].to.frame, (Rect{300, 200, 800, 600}));
  EXPECT_EQ(events.back().frame, (Rect{300, 200, 800, 600}));
}

TEST_F(GeometryWatchTest, ALostAreaStopsTheTakeOnce) {
  struct Case {
    const char* what;
    std::function<void(SimDisplayServer&)> change;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"unplugged", [](auto& d) { d.unplug(2); }, "display-disconnected"},
      {"shrunk to 1280 points",
       [](auto& d) {
         d.setBounds(2, {1440, 0, 1280, 720});
         d.setMode(2, platform::display::DisplayMode{1280, 720, 1280, 720});
       },
       "display-resolution-changed"},
      {"shrunk in height only", [](auto& d) { d.setBounds(2, {1440, 0, 1920, 1000}); }, "display-resolution-changed"},
      {"within half a point", [](auto& d) { d.setBounds(2, {1440, 0, 1919.6, 1080}); }, std::nullopt},
      {"moved elsewhere, still whole", [](auto& d) { d.setBounds(2, {-1920, 0, 1920, 1080}); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    areaTake({0, 0, 1920, 1080});
    lost.clear();
    source.stops_.clear();
    source.logs_.clear();
    displays.unplug(2);
    displays.plug(SimDisplayServer::display(2, 1440, 0, 1920, 1080, 1));
    watch.reset();
    begin();
    c.change(displays);
    runFor(1500);
    if (!c.reason) {
      EXPECT_TRUE(lost.empty());
      EXPECT_TRUE(source.stops_.empty());
      continue;
    }
    EXPECT_EQ(lost, std::vector<Lost>({{Kind::area, *c.reason, true}}));
    ASSERT_EQ(source.stops_.size(), 1u);
    EXPECT_EQ(source.stops_[0], StopReason{StopReason::TargetLost{*c.reason}});
    EXPECT_EQ(source.stops_[0].description(), "target lost: " + *c.reason);
    EXPECT_EQ(source.logs_, std::vector<std::string>({"geometry: area lost (" + *c.reason + ") — stopping"}));
    EXPECT_TRUE(watch->transitions().empty());
    EXPECT_TRUE(watch->targetGoneAtHostNs());
  }
}

TEST_F(GeometryWatchTest, AnAreaFollowsItsDisplay) {
  areaTake({100, 50, 640, 480});
  begin();
  displays.setBounds(2, {0, 900, 1920, 1080});  // rearranged below the main display
  runFor(500);
  ASSERT_EQ(watch->transitions().size(), 1u);
  EXPECT_EQ(watch->transitions()[0].change, GeometryChange(GeometryChange::moved));
  EXPECT_EQ(source.target_->frame, (Rect{100, 950, 640, 480}));
  EXPECT_EQ(events.back(), (TargetGeometryEvent{Kind::area, {100, 950, 640, 480}, 2, 1, true}));
}

TEST_F(GeometryWatchTest, ADisplayModeWithoutWidthMeansScaleOne) {
  struct Case {
    const char* what;
    std::optional<platform::display::DisplayMode> mode;
  };
  const Case cases[] = {
      {"no mode", std::nullopt},
      {"width 0", platform::display::DisplayMode{2880, 1800, 0, 900}},
      {"pixel width 0", platform::display::DisplayMode{0, 1800, 1440, 900}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    displays.setMode(1, platform::display::DisplayMode{2880, 1800, 1440, 900});
    displayTake(1);
    source.updates_.clear();
    events.clear();
    watch.reset();
    begin();
    displays.setMode(1, c.mode);
    runFor(500);
    ASSERT_EQ(watch->transitions().size(), 1u);
    EXPECT_EQ(watch->transitions()[0].change, GeometryChange(GeometryChange::scale));
    EXPECT_EQ(source.target_->backingScale, 1);
    EXPECT_EQ(source.updates_, std::vector<PixelSize>({{1440, 900}}));
    EXPECT_EQ(events.back(), (TargetGeometryEvent{Kind::display, {0, 0, 1440, 900}, 1, 1, true}));
  }
}

TEST_F(GeometryWatchTest, ASleepingDisplay) {
  // A display take stays on screen.
  displayTake(2);
  begin();
  displays.setAsleep(2, true);
  runFor(1000);
  EXPECT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].onScreen);

  // An area take goes off screen, and comes back; neither is a change of the target.
  watch.reset();
  events.clear();
  displays.setAsleep(2, false);
  areaTake({0, 0, 640, 480});
  begin();
  displays.setAsleep(2, true);
  runFor(500);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_FALSE(events[1].onScreen);
  displays.setAsleep(2, false);
  runFor(500);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[2].onScreen);
  EXPECT_TRUE(watch->transitions().empty());
}

TEST_F(GeometryWatchTest, TheFirstEventOfAWatchIsAlwaysReported) {
  const auto id = openWindow();
  windows.unmap(id);
  begin();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].onScreen) << "the window list's flag";
  begin();
  EXPECT_EQ(events.size(), 2u) << "the same event again, from a new watch";
  EXPECT_EQ(events[1], events[0]);
  runFor(1000);
  EXPECT_EQ(events.size(), 2u) << "one geometry timer, one frame timer";
  EXPECT_EQ(scheduler.pending(), 2u);
}

TEST_F(GeometryWatchTest, WithoutAGeometryCallbackThereIsNoFastPoll) {
  const auto id = openWindow();
  begin(/*withGeometry=*/false);
  EXPECT_EQ(scheduler.pending(), 1u);
  windows.move(id, 300, 100);
  runFor(500);
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(watch->transitions().size(), 1u) << "changes are still recorded";
  EXPECT_EQ(changes.size(), 1u);
}

TEST_F(GeometryWatchTest, ANewTitleAloneIsNotTakenOver) {
  const auto id = openWindow();
  begin();
  windows.setTitle(id, std::string("Notes — edited"));
  runFor(1000);
  EXPECT_TRUE(watch->transitions().empty());
  EXPECT_EQ(source.target_->title, "Notes");
  windows.setTitle(id, std::string(""));
  windows.move(id, 300, 100);
  runFor(500);
  EXPECT_EQ(source.target_->title, "Notes") << "an empty title keeps the known one";
  windows.setTitle(id, std::string("Renamed"));
  windows.move(id, 400, 100);
  runFor(500);
  EXPECT_EQ(source.target_->title, "Renamed");
}

TEST_F(GeometryWatchTest, SyntheticTakesWatchNothing) {
  source.target_ = CaptureTarget{};
  begin();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(scheduler.pending(), 0u);
  watch->pollGeometry();
  watch->pollWindowFrame();
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(source.logs_.empty());
}

TEST_F(GeometryWatchTest, NothingAfterTheStop) {
  struct Case {
    const char* what;
    std::function<void(GeometryWatchTest&)> end;
  };
  const Case cases[] = {
      {"timers cancelled", [](auto& t) { t.watch->cancelTimers(); }},
      {"no longer accepting", [](auto& t) { t.source.accepting_ = false; }},
      {"the source is gone", [](auto& t) { t.owner.reset(); }},
      {"no target", [](auto& t) { t.source.target_.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    watch.reset();
    events.clear();
    changes.clear();
    lost.clear();
    owner = std::make_shared<int>(0);
    const auto id = openWindow();
    begin();
    c.end(*this);
    windows.move(id, 500, 100);
    runFor(2000);
    windows.close(id);
    runFor(1000);
    EXPECT_EQ(events.size(), 1u);
    EXPECT_TRUE(changes.empty());
    EXPECT_TRUE(lost.empty());
    EXPECT_TRUE(watch->transitions().empty());
  }
  // Cancelled timers are not armed again.
  watch->cancelTimers();
  runFor(600);
  EXPECT_EQ(scheduler.pending(), 0u);
}

}  // namespace
}  // namespace tal::screen
