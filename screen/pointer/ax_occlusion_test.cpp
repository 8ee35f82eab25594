#include "screen/pointer/ax_occlusion.h"

#include <gtest/gtest.h>

namespace tal::screen {
namespace {

using TargetGeometry::WindowEntry;

WindowEntry win(uint32_t id, int32_t pid, Rect bounds, int64_t layer = 0, double alpha = 1.0) {
  return WindowEntry{id, pid, "", std::nullopt, layer, alpha, bounds, true};
}

TEST(AXOcclusion, CoverWalk) {
  constexpr int32_t kTool = 66;
  const auto excluded = [](int32_t pid) { return pid == kTool || pid == 67; };
  const auto bubble = win(1, kTool, {0, 0, 100, 100});
  const auto other = win(2, 67, {0, 0, 100, 100});
  const auto panel = win(3, 5, {0, 0, 100, 100}, 25);
  const auto target = win(4, 10, {0, 0, 500, 500});
  const auto behind = win(5, kTool, {0, 0, 500, 500});
  struct Case {
    const char* what;
    std::vector<WindowEntry> windows;
    Point p;
    AXOcclusion::Cover cover;
  };
  const Case cases[] = {
      {"excluded window over the target", {bubble, target}, {50, 50}, {true, target}},
      {"excluded window behind the first ordinary one", {target, behind}, {50, 50}, {false, target}},
      {"two excluded, a layer-25 panel, then the target", {bubble, other, panel, target}, {50, 50}, {true, target}},
      {"alpha exactly 0.01 takes no part",
       {win(1, kTool, {0, 0, 100, 100}, 0, 0.01), target},
       {50, 50},
       {false, target}},
      {"layer -1 takes no part", {win(1, kTool, {0, 0, 100, 100}, -1), target}, {50, 50}, {false, target}},
      {"right edge is outside", {bubble, target}, {100, 50}, {false, target}},
      {"bottom edge is outside", {bubble, target}, {50, 100}, {false, target}},
      {"left and top edges are inside", {bubble, target}, {0, 0}, {true, target}},
      {"only excluded windows", {bubble, behind}, {50, 50}, {true, std::nullopt}},
      {"no window at the point", {bubble, target}, {600, 600}, {false, std::nullopt}},
      {"empty list", {}, {50, 50}, {false, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(AXOcclusion::cover(c.p, c.windows, excluded), c.cover) << c.what;
  // Without a predicate nothing is excluded.
  EXPECT_EQ(AXOcclusion::cover({50, 50}, std::vector{bubble, target}, nullptr), (AXOcclusion::Cover{false, bubble}));
}

}  // namespace
}  // namespace tal::screen
