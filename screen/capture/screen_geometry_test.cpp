#include "screen/capture/screen_geometry.h"

#include <gtest/gtest.h>

#include "platform/display/sim_display_server.h"

namespace tal::screen {
namespace {

using platform::display::DisplayMode;
using platform::display::SimDisplayServer;

CaptureTarget target(Rect frame, uint32_t display = 1, double scale = 2.0) {
  return CaptureTarget{CaptureTarget::Kind::window, 7u, display, 1, "App", std::nullopt, "T", frame, scale};
}

TEST(NativeSize, EvenCeiling) {
  struct Case {
    double value;
    int64_t even;
  };
  for (const Case c :
       {Case{0, 2}, Case{0.5, 2}, Case{1, 2}, Case{2, 2}, Case{2.0009, 2}, Case{3, 4}, Case{1079.4, 1080},
        Case{1080.0005, 1080}, Case{1080.0000004, 1080}, Case{1081, 1082}, Case{-5, 2}}) {
    EXPECT_EQ(NativeSize::evenCeil(c.value), c.even) << c.value;
  }
  EXPECT_EQ(NativeSize::pixels(Size{1440, 900}, 2), (PixelSize{2880, 1800}));
  EXPECT_EQ(NativeSize::pixels(Size{333.5, 201}, 1), (PixelSize{334, 202}));
}

TEST(GeometryChange, Between) {
  const auto a = target(Rect{100, 100, 800, 600});
  struct Case {
    CaptureTarget b;
    const char* text;
    bool altersOutput;
  };
  const Case cases[] = {
      {target(Rect{100.5, 100, 800, 600}), "none", false},
      {target(Rect{100.6, 100, 802, 600}), "moved+resized", true},
      {target(Rect{100, 99.4, 800, 600}), "moved", false},
      {target(Rect{100, 100, 800, 600.6}), "resized", true},
      {target(Rect{2000, 100, 800, 600}, 2, 1.0), "moved+display+scale", true},
      {target(Rect{100, 100, 800, 600}, 1, 2.0005), "none", false},
      {target(Rect{100, 100, 800, 600}, 1, 1.0), "scale", true},
      {target(Rect{100, 100, 800, 600}, 3, 2.0), "display", false},
  };
  for (const auto& c : cases) {
    const auto change = GeometryChange::between(a, c.b);
    EXPECT_EQ(change.description(), c.text);
    EXPECT_EQ(change.altersOutputSize(), c.altersOutput) << c.text;
  }
  EXPECT_EQ(GeometryChange(GeometryChange::moved | GeometryChange::scale).rawValue(), 9);
}

TEST(DisplayScales, RoundedAndUnrounded) {
  SimDisplayServer server;
  server.plug(SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
  server.setMode(1, DisplayMode{2880, 1800, 1440, 900});
  EXPECT_EQ(TargetGeometry::backingScale(server, 1), 2.0);
  server.setMode(1, DisplayMode{3008, 1692, 1504, 846});
  EXPECT_EQ(TargetGeometry::backingScale(server, 1), 2.0);
  server.setMode(1, DisplayMode{2048, 1536, 1536, 1152});
  EXPECT_EQ(TargetGeometry::backingScale(server, 1), 1.33);
  EXPECT_DOUBLE_EQ(DisplayScale::backingScale(server, 1), 2048.0 / 1536.0);
  for (const auto bad : {std::optional<DisplayMode>{}, std::optional<DisplayMode>{DisplayMode{100, 100, 0, 0}},
                         std::optional<DisplayMode>{DisplayMode{0, 0, 100, 100}}}) {
    server.setMode(1, bad);
    EXPECT_EQ(TargetGeometry::backingScale(server, 1), 1.0);
    EXPECT_EQ(DisplayScale::backingScale(server, 1), 1.0);
  }
  EXPECT_EQ(DisplayScale::backingScale(server, 99), 1.0);
}

TEST(DisplayScales, ScreenOfADisplay) {
  SimDisplayServer server;
  server.plug(SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
  auto external = SimDisplayServer::display(2, 1440, 0, 1920, 1080, 1);
  server.plug(external);
  EXPECT_EQ(DisplayScale::nsScreenBackingScale(server, 2), 1.0);
  EXPECT_EQ(DisplayScale::nsScreenBackingScale(server, 1), 2.0);
  EXPECT_FALSE(DisplayScale::nsScreenBackingScale(server, 3));
  external.screenScale.reset();
  server.plug(external);
  EXPECT_FALSE(DisplayScale::nsScreenBackingScale(server, 2));
}

TEST(DisplayLookup, CentreThenLargestOverlapThenMain) {
  SimDisplayServer server;
  // Two displays of different heights side by side; below the shorter one lies a gap.
  server.plug(SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
  server.plug(SimDisplayServer::display(2, 1440, 0, 1920, 1080, 1));
  EXPECT_EQ(TargetGeometry::display(server, Rect{100, 100, 200, 200}), 1u);
  EXPECT_EQ(TargetGeometry::display(server, Rect{1300, 100, 400, 200}), 2u);  // centre at 1500
  // Centre (1400, 950) is in the gap under display 1; it overlaps display 2 more.
  EXPECT_EQ(TargetGeometry::display(server, Rect{1300, 850, 200, 200}), 2u);
  // Touching nothing: the main display.
  EXPECT_EQ(TargetGeometry::display(server, Rect{5000, 5000, 10, 10}), 1u);
  server.setMain(2);
  EXPECT_EQ(TargetGeometry::display(server, Rect{5000, 5000, 10, 10}), 2u);
  server.setQueriesFail(true);
  EXPECT_EQ(TargetGeometry::display(server, Rect{100, 100, 10, 10}), 2u);
}

TEST(DisplayLists, ActiveOnlineAndFailures) {
  SimDisplayServer server;
  server.plug(SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
  auto mirror = SimDisplayServer::display(2, 0, 0, 1440, 900, 1);
  mirror.active = false;
  server.plug(mirror);
  EXPECT_EQ(WindowServer::onlineDisplays(server),
            (std::vector<DisplayDescriptor>{{1, Rect{0, 0, 1440, 900}, 2.0}, {2, Rect{0, 0, 1440, 900}, 1.0}}));
  EXPECT_EQ(WindowServer::activeDisplays(server), (std::vector<DisplayDescriptor>{{1, Rect{0, 0, 1440, 900}, 2.0}}));
  server.setAsleep(1, true);
  EXPECT_TRUE(server.isAsleep(1));
  EXPECT_TRUE(WindowServer::activeDisplays(server).empty());
  EXPECT_EQ(WindowServer::onlineDisplays(server).size(), 2u);
  server.setQueriesFail(true);
  EXPECT_TRUE(WindowServer::onlineDisplays(server).empty());
  EXPECT_TRUE(WindowServer::activeDisplays(server).empty());
}

TEST(Coordinates, AppKitToQuartz) {
  SimDisplayServer server;
  server.plug(SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
  server.plug(SimDisplayServer::display(2, 1440, -100, 1920, 1080, 1));
  EXPECT_EQ(TargetGeometry::primaryDisplayHeight(server), 900);
  EXPECT_EQ(TargetGeometry::appKitToQuartz(Point{100, 800}, 900), (Point{100, 100}));
}

// The geometry watch re-reads the target's display and scale; scripted display changes show up as
// the changes and output sizes a take records.
TEST(ScriptedDisplayChanges, UnplugAndScaleChange) {
  SimDisplayServer server;
  server.plug(SimDisplayServer::display(1, 0, 0, 1440, 900, 2));
  server.plug(SimDisplayServer::display(2, 1440, 0, 1920, 1080, 1));
  const auto observe = [&server](const CaptureTarget& t) {
    CaptureTarget now = t;
    now.displayID = TargetGeometry::display(server, t.frame);
    now.backingScale = TargetGeometry::backingScale(server, now.displayID);
    return now;
  };
  const auto start = observe(target(Rect{1600, 100, 800, 600}));
  ASSERT_EQ(start.displayID, 2u);
  ASSERT_EQ(start.backingScale, 1.0);

  // The external display's mode changes to a Retina scale.
  server.setMode(2, DisplayMode{3840, 2160, 1920, 1080});
  const auto rescaled = observe(start);
  const auto scaleChange = GeometryChange::between(start, rescaled);
  EXPECT_EQ(scaleChange.description(), "scale");
  ASSERT_TRUE(scaleChange.altersOutputSize());
  const GeometryTransition t{1'000,
                             scaleChange,
                             start,
                             rescaled,
                             NativeSize::pixels(Size{rescaled.frame.w(), rescaled.frame.h()}, rescaled.backingScale),
                             false,
                             std::nullopt};
  EXPECT_EQ(t.newOutput, (PixelSize{1600, 1200}));

  // The external display is unplugged; the window server moves the window to the main display.
  server.unplug(2);
  auto moved = rescaled;
  moved.frame = Rect{200, 100, 800, 600};
  const auto after = observe(moved);
  EXPECT_EQ(after.displayID, 1u);
  EXPECT_EQ(GeometryChange::between(rescaled, after).description(), "moved+display");
  // Had the window kept its place, nothing would hold it but the main display.
  const auto stranded = observe(rescaled);
  EXPECT_EQ(stranded.displayID, 1u);
  EXPECT_EQ(GeometryChange::between(rescaled, stranded).description(), "display");
}

}  // namespace
}  // namespace tal::screen
