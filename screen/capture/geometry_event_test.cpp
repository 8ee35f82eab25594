#include "screen/capture/geometry_event.h"

#include <gtest/gtest.h>

namespace tal::screen {
namespace {

TEST(GeometryEventGate, PassesOnlyRealChanges) {
  using Kind = CaptureTarget::Kind;
  const TargetGeometryEvent base{Kind::window, {100, 100, 800, 600}, 1, 2.0, true};
  const auto with = [&](auto change) {
    auto e = base;
    change(e);
    return e;
  };
  struct Case {
    const char* what;
    TargetGeometryEvent event;
    bool differs;
  };
  const Case cases[] = {
      {"same", base, false},
      {"moved half a point", with([](auto& e) { e.frame.x += 0.5; }), false},
      {"moved 0.51 points", with([](auto& e) { e.frame.x += 0.51; }), true},
      {"moved up 0.6", with([](auto& e) { e.frame.y -= 0.6; }), true},
      {"wider by 0.5", with([](auto& e) { e.frame.width += 0.5; }), false},
      {"taller by 1", with([](auto& e) { e.frame.height += 1; }), true},
      {"the same area from the other corner", with([](auto& e) { e.frame = {900, 700, -800, -600}; }), false},
      {"another display", with([](auto& e) { e.displayID = 2; }), true},
      {"scale off by 0.001", with([](auto& e) { e.backingScale = 2.001; }), false},
      {"scale off by 0.002", with([](auto& e) { e.backingScale = 2.002; }), true},
      {"off screen", with([](auto& e) { e.onScreen = false; }), true},
      {"another kind", with([](auto& e) { e.kind = Kind::area; }), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GeometryEventGate::differs(base, c.event), c.differs) << c.what;
    GeometryEventGate gate;
    EXPECT_TRUE(gate.observe(base)) << "the first event passes";
    EXPECT_EQ(gate.observe(c.event), c.differs) << c.what;
    EXPECT_EQ(*gate.last(), c.differs ? c.event : base) << c.what;
  }

  // Small steps that each stay under the threshold are measured from the last reported event.
  GeometryEventGate gate;
  gate.observe(base);
  EXPECT_FALSE(gate.observe(with([](auto& e) { e.frame.x += 0.4; })));
  EXPECT_TRUE(gate.observe(with([](auto& e) { e.frame.x += 0.8; })));

  CaptureTarget target;
  target.kind = Kind::display;
  target.frame = {0, 0, 1280, 800};
  target.displayID = 7;
  target.backingScale = 1.5;
  EXPECT_EQ(TargetGeometryEvent::from(target, true),
            (TargetGeometryEvent{Kind::display, {0, 0, 1280, 800}, 7, 1.5, true}));
}

TEST(WindowFramePoll, MovesTheLastWindowEventOnly) {
  using Kind = CaptureTarget::Kind;
  const TargetGeometryEvent window{Kind::window, {100, 100, 800, 600}, 3, 2.0, true};
  EXPECT_EQ(WindowFramePoll::event({120, 90, 640, 480}, false, window),
            (TargetGeometryEvent{Kind::window, {120, 90, 640, 480}, 3, 2.0, false}));
  EXPECT_EQ(WindowFramePoll::event({120, 90, 640, 480}, true, std::nullopt), std::nullopt);
  auto display = window;
  display.kind = Kind::display;
  EXPECT_EQ(WindowFramePoll::event({120, 90, 640, 480}, true, display), std::nullopt);
}

}  // namespace
}  // namespace tal::screen
