#include "screen/ax/area_text_policy.h"

#include <gtest/gtest.h>

namespace tal::screen {
namespace {

using V = AreaOcclusion::Visibility;

TargetGeometry::WindowEntry win(int32_t pid, Rect bounds, int64_t layer = 0, double alpha = 1) {
  TargetGeometry::WindowEntry w;
  w.pid = pid;
  w.bounds = bounds;
  w.layer = layer;
  w.alpha = alpha;
  w.onScreen = true;
  return w;
}

TEST(AreaOcclusion, Visibility) {
  const Rect region{100, 100, 100, 100};
  const auto app = win(1, {0, 0, 400, 400});
  struct Case {
    const char* name;
    std::vector<TargetGeometry::WindowEntry> windows;  // front to back
    V want;
  };
  const std::vector<Case> cases = {
      {"alone", {app}, V::clear},
      {"covered whole in front", {win(2, {50, 50, 300, 300}), app}, V::hidden},
      {"covered half", {win(2, {0, 0, 150, 400}), app}, V::partly},
      {"cover behind", {app, win(2, {0, 0, 400, 400})}, V::clear},
      {"no window of the app", {win(2, {0, 0, 400, 400})}, V::hidden},
      {"own windows never occlude", {win(1, {0, 0, 400, 400}), app}, V::clear},
      // Two windows of the app: the back-most one is the subject, so a window between them occludes.
      {"between two own windows", {win(1, {100, 100, 10, 10}), win(2, {0, 0, 400, 400}), app}, V::hidden},
      {"a floating panel is ignored", {win(2, {0, 0, 400, 400}, 25), app}, V::clear},
      {"an invisible window is ignored", {win(2, {0, 0, 400, 400}, 0, 0.01), app}, V::clear},
      // Only the grid counts: a cover that leaves a strip narrower than a sample's spacing hides all.
      {"grid sampled", {win(2, {100, 100, 99, 100}), app}, V::hidden},
      {"just touching", {win(2, {0, 0, 100, 400}), app}, V::clear},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AreaOcclusion(c.windows).visibility(1, region), c.want) << c.name;
  }
  EXPECT_EQ(AreaOcclusion({app}).visibility(1, Rect{100, 100, 0, 10}), V::hidden);
}

TEST(AreaTextPolicy, Decisions) {
  CaptureTarget area;
  area.kind = CaptureTarget::Kind::area;
  area.frame = {100, 100, 400, 300};
  auto node = [](const char* role, std::optional<Rect> f) {
    AXNodeInfo n;
    n.role = role;
    if (f) {
      n.position = Point{f->x, f->y};
      n.size = platform::accessibility::Size{f->width, f->height};
    }
    return n;
  };
  using D = AreaTextPolicy::Decision;
  struct Case {
    const char* name;
    AXNodeInfo node;
    D want;
  };
  const std::vector<Case> cases = {
      {"inside", node("AXButton", Rect{150, 150, 50, 20}), {true, true, true}},
      {"within a point of the edge", node("AXButton", Rect{99, 99, 402, 302}), {true, true, true}},
      {"partly outside", node("AXButton", Rect{80, 150, 50, 20}), {true, false, true}},
      {"outside", node("AXButton", Rect{0, 0, 50, 20}), {false, false, false}},
      {"touching only", node("AXButton", Rect{50, 100, 50, 20}), {false, false, false}},
      {"no frame", node("AXButton", std::nullopt), {false, false, true}},
      {"zero size", node("AXButton", Rect{150, 150, 0, 0}), {false, false, true}},
      // A window whose title strip lies above the area while its body is inside.
      {"window title outside", node("AXWindow", Rect{100, 60, 400, 300}), {false, false, true}},
      {"window title inside", node("AXWindow", Rect{120, 110, 300, 200}), {true, true, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AreaTextPolicy::decision(c.node, area, 1), c.want) << c.name;
    EXPECT_EQ(AreaTextPolicy::walks(c.node, area), c.want.walk) << c.name;
  }
  CaptureTarget window = area;
  window.kind = CaptureTarget::Kind::window;
  EXPECT_EQ(AreaTextPolicy::decision(node("AXButton", Rect{0, 0, 1, 1}), window, 1), (D{true, true, true}));
  EXPECT_TRUE(AreaTextPolicy::walks(node("AXButton", Rect{0, 0, 1, 1}), window));
}

TEST(AreaTextPolicy, OcclusionNarrowsValueAndLabels) {
  CaptureTarget area;
  area.kind = CaptureTarget::Kind::area;
  area.frame = {0, 0, 1000, 1000};
  AXNodeInfo n;
  n.role = "AXStaticText";
  n.position = Point{100, 100};
  n.size = platform::accessibility::Size{100, 100};
  const auto app = win(1, {0, 0, 1000, 1000});
  using D = AreaTextPolicy::Decision;
  const AreaOcclusion clear({app});
  const AreaOcclusion half({win(2, {0, 0, 150, 1000}), app});
  const AreaOcclusion hidden({win(2, {0, 0, 1000, 1000}), app});
  EXPECT_EQ(AreaTextPolicy::decision(n, area, 1, &clear), (D{true, true, true}));
  EXPECT_EQ(AreaTextPolicy::decision(n, area, 1, &half), (D{true, false, true}));
  EXPECT_EQ(AreaTextPolicy::decision(n, area, 1, &hidden), (D{false, false, true}));
}

}  // namespace
}  // namespace tal::screen
