#include "screen/pointer/pointer_rows.h"

#include <gtest/gtest.h>

namespace tal::screen {
namespace {

using PointerRows::Button;

TEST(PointerRows, RowShapes) {
  const std::string t = "2026-01-01T00:00:00.100Z";
  const Button leftUp{"left", "up"};
  struct Case {
    const char* what;
    OJSON row;
    const char* line;
  };
  const Case cases[] = {
      {"visible, nothing known",
       PointerRows::visible(t, 100, 5, 6, 105, 206, 0, 0, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt),
       R"({"t_utc":"2026-01-01T00:00:00.100Z","t_ms":100,"x":5,"y":6,"screen":{"x":105,"y":206},"vis":true,)"
       R"("dwell_ms":0,"v":0,"ax_ref":null,"btn":null,"cursor":null})"},
      {"visible, dragged under a covering window",
       PointerRows::visible(t, 100, 5, 6, 105, 206, 300, 12, std::nullopt, std::nullopt, "arrow", true, "talvane"),
       R"({"t_utc":"2026-01-01T00:00:00.100Z","t_ms":100,"x":5,"y":6,"screen":{"x":105,"y":206},"vis":true,)"
       R"("dwell_ms":300,"v":12,"ax_ref":null,"btn":null,"cursor":"arrow","drag":true,"occluded_by":"talvane"})"},
      {"visible button row",
       PointerRows::visible(t, -3, -1, 0, -1, 0, 0, 0, "axn_0011223344556677", leftUp, "ibeam", false, std::nullopt),
       R"({"t_utc":"2026-01-01T00:00:00.100Z","t_ms":-3,"x":-1,"y":0,"screen":{"x":-1,"y":0},"vis":true,)"
       R"("dwell_ms":0,"v":0,"ax_ref":"axn_0011223344556677","btn":{"button":"left","phase":"up"},"cursor":"ibeam"})"},
      {"hidden tick", PointerRows::hidden(t, 100, std::nullopt, false),
       R"({"t_utc":"2026-01-01T00:00:00.100Z","t_ms":100,"vis":false,"ax_ref":null,"btn":null})"},
      {"hidden button event", PointerRows::hidden(t, 100, Button{"other", "down"}, false),
       R"({"t_utc":"2026-01-01T00:00:00.100Z","t_ms":100,"vis":false,"ax_ref":null,)"
       R"("btn":{"button":"other","phase":"down"}})"},
      {"hidden drag", PointerRows::hidden(t, 100, std::nullopt, true),
       R"({"t_utc":"2026-01-01T00:00:00.100Z","t_ms":100,"vis":false,"ax_ref":null,"btn":null,"drag":true})"},
      {"transition", PointerRows::transition(t, 100, GeometrySnapshot{800, 600, 2.0, 1, -10, 20}, "resize"),
       R"({"t_utc":"2026-01-01T00:00:00.100Z","t_ms":100,"target":{"size":{"w":800,"h":600},"backing_scale":2,)"
       R"("display_id":"disp_1","origin":{"x":-10,"y":20}},"reason":"resize","vis":false,"ax_ref":null,"btn":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.row.compact(), c.line) << c.what;

  // The scale is a floating-point value, not an integer that happens to print alike.
  const auto transition = PointerRows::transition(t, 0, GeometrySnapshot{800, 600, 2.0, 1, 0, 0}, "move");
  EXPECT_EQ((*(*transition["target"])["backing_scale"]).kind(), OJSON::Kind::number);
}

TEST(PointerRows, DragIsTheLeftButton) {
  for (const auto& [mask, drag] : {std::pair{0, false}, {1, true}, {2, false}, {3, true}, {4, false}, {5, true}}) {
    EXPECT_EQ(PointerRows::isDrag(mask), drag) << mask;
  }
}

TEST(PointerKinematics, DwellAndSpeed) {
  constexpr uint64_t kT = 5'000'000'000;
  constexpr uint64_t ms = 1'000'000;
  struct Step {
    uint64_t ns;
    Point p;
    PointerKinematics::Motion motion;
  };
  // One pointer's history: each sample's motion depends on all before it.
  const Step steps[] = {
      {kT, {100, 100}, {0, 0, kT}},                          // first sample: nothing known yet
      {kT + 100 * ms, {100, 100}, {100, 0, kT}},             // staying put
      {kT + 200 * ms, {100, 100}, {200, 0, kT}},
      {kT + 300 * ms, {103, 100}, {300, 30, kT}},            // exactly 3 points keeps the dwell
      {kT + 400 * ms, {100, 103.01}, {0, 42, kT + 400 * ms}},  // 3.01 from where it began: a new dwell
      {kT + 400 * ms, {100, 103.01}, {0, 0, kT + 400 * ms}},    // same time again: no speed; the dwell is new
      {kT + 500 * ms, {110, 103.01}, {0, 100, kT + 500 * ms}},  // 10 points in 100 ms
      {kT + 600 * ms, {111.5, 105}, {100, 25, kT + 500 * ms}},  // drift within the radius keeps the dwell
      {kT + 700 * ms, {113, 103.01}, {200, 25, kT + 500 * ms}},
      {kT + 800 * ms, {113.5, 105.5}, {0, 25, kT + 800 * ms}},  // 3.5 from where it began: new dwell
  };
  PointerKinematics k;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    const auto peeked = k.peek(s.ns, s.p);
    EXPECT_EQ(k.peek(s.ns, s.p), peeked) << i << ": peek leaves the state alone";
    EXPECT_EQ(k.sample(s.ns, s.p), peeked) << i;
    EXPECT_EQ(peeked, s.motion) << i << ": dwell " << peeked.dwellMs << " v " << peeked.v;
  }
}

TEST(HitReuse, ReuseWindow) {
  constexpr uint64_t kT = 7'000'000'000;
  const Rect frame{10, 20, 800, 600};
  struct Case {
    const char* what;
    Point p;
    Rect frame;
    uint64_t ns;
    bool reusable;
  };
  const Case cases[] = {
      {"499 ms later, half a point off in both axes", {100.5, 99.5}, frame, kT + 499'000'000, true},
      {"at once, same point", {100, 100}, frame, kT, true},
      {"exactly 500 ms later", {100, 100}, frame, kT + 500'000'000, false},
      {"0.6 points off", {100.6, 100}, frame, kT + 1, false},
      {"0.6 points off in y", {100, 99.4}, frame, kT + 1, false},
      {"before the recorded hit", {100, 100}, frame, kT - 1, false},
      {"frame moved a little", {100, 100}, Rect{10.25, 20, 800, 600}, kT + 1, false},
      {"frame resized", {100, 100}, Rect{10, 20, 800, 601}, kT + 1, false},
      {"same area, other corner stored", {100, 100}, Rect{810, 620, -800, -600}, kT + 1, false},
  };
  HitReuse reuse;
  EXPECT_FALSE(reuse.reusable({100, 100}, frame, kT)) << "nothing recorded";
  reuse.record({100, 100}, frame, kT);
  for (const auto& c : cases) EXPECT_EQ(reuse.reusable(c.p, c.frame, c.ns), c.reusable) << c.what;
  reuse.invalidate();
  EXPECT_FALSE(reuse.reusable({100, 100}, frame, kT));
}

}  // namespace
}  // namespace tal::screen
