#include "screen/pointer/geometry_rows.h"

#include <gtest/gtest.h>

namespace tal::screen {
namespace {

CaptureTarget windowAt(Rect frame, uint32_t display = 1, double scale = 2.0) {
  CaptureTarget t;
  t.kind = CaptureTarget::Kind::window;
  t.windowID = 7;
  t.frame = frame;
  t.displayID = display;
  t.backingScale = scale;
  return t;
}

TEST(GeometryRowGate, WritesOnWholePointChanges) {
  struct Step {
    const char* what;
    CaptureTarget target;
    bool onScreen;
    bool writes;
  };
  const Step steps[] = {
      {"the first row always", windowAt({100.2, 50, 800, 600}), true, true},
      {"100.2 to 100.4 rounds alike", windowAt({100.4, 50, 800, 600}), true, false},
      {"a whole point", windowAt({101.4, 50, 800, 600}), true, true},
      {"100.5 rounds away from zero to 101", windowAt({100.5, 50, 800, 600}), true, false},
      {"scale 2 to 2.0005", windowAt({101, 50, 800, 600}, 1, 2.0005), true, false},
      {"off screen keeps the frame", windowAt({101, 50, 800, 600}), false, true},
      {"back on screen", windowAt({101, 50, 800, 600}), true, true},
      {"another display", windowAt({101, 50, 800, 600}, 2), true, true},
      {"resized by a point", windowAt({101, 50, 801, 600}, 2), true, true},
  };
  GeometryRowGate gate;
  for (const auto& s : steps) EXPECT_EQ(gate.observe(s.target, s.onScreen).has_value(), s.writes) << s.what;
}

TEST(GeometryRows, Row) {
  GeometryRowGate gate;
  auto target = windowAt({-100.6, 20.5, 800.4, 599.5});
  const auto event = gate.observe(target, false);
  ASSERT_TRUE(event);
  EXPECT_EQ(GeometryRows::row("2026-01-01T00:00:01.000Z", 1000, *event).compact(),
            R"({"t_utc":"2026-01-01T00:00:01.000Z","t_ms":1000,"frame":{"x":-101,"y":21,"w":800,"h":600},)"
            R"("display_id":"disp_1","backing_scale":2,"on_screen":false})");
  // A frame given from its far corner is written from its minimum corner.
  GeometryRowGate other;
  const auto flipped = other.observe(windowAt({900, 700, -800, -600}), true);
  ASSERT_TRUE(flipped);
  EXPECT_EQ(GeometryRows::row("t", 0, *flipped)["frame"]->compact(), R"({"x":100,"y":100,"w":800,"h":600})");
}

}  // namespace
}  // namespace tal::screen
