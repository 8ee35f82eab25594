#include "screen/ax/area_ax.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/accessibility/sim_accessibility.h"

namespace tal::screen {
namespace {

using platform::accessibility::AXError;
using platform::accessibility::SimAccessibility;
using TargetGeometry::WindowEntry;

constexpr int32_t kOwnPID = 66;
constexpr int32_t kExcludedPID = 55;
constexpr int32_t kEditorPID = 77;

// One application with one window and a button in it, its ids prefixed by `name`.
std::string app(const std::string& name, double x, const char* extra = "") {
  return fmt::format(R"({{"id":"{0}","AXRole":"AXApplication"{2},"children":[
    {{"id":"{0}-win","AXRole":"AXWindow","AXTitle":"{0}","AXPosition":{{"x":{1},"y":0}},"AXSize":{{"w":100,"h":100}},
     "children":[{{"id":"{0}-btn","AXRole":"AXButton","AXTitle":"Go","AXPosition":{{"x":{1},"y":10}},
                   "AXSize":{{"w":50,"h":20}}}}]}}]}})",
                     name, x, extra);
}

struct Desktop {
  Desktop() {
    EXPECT_TRUE(sim.addApplication(kOwnPID, app("own", 0)));
    EXPECT_TRUE(sim.addApplication(kExcludedPID, app("excluded", 100)));
    EXPECT_TRUE(sim.addApplication(kEditorPID, app("editor", 200, R"(,"AXManualAccessibility":false)")));
    windows = {WindowEntry{1, kOwnPID, "Talvane", std::nullopt, 0, 1.0, {0, 0, 100, 100}, true},
               WindowEntry{2, kExcludedPID, "Hidden", std::nullopt, 0, 1.0, {100, 0, 100, 100}, true},
               WindowEntry{3, kEditorPID, "Editor", std::nullopt, 0, 1.0, {200, 0, 100, 100}, true}};
    target.kind = CaptureTarget::Kind::area;
    target.frame = {0, 0, 1000, 500};
  }
  AreaAX make() {
    return AreaAX({sim, clock, kOwnPID,
                   [](int32_t pid) -> std::optional<std::string> {
                     if (pid == kExcludedPID) return "com.example.excluded";
                     return fmt::format("com.example.app{}", pid);
                   },
                   [this] { return windows; }},
                  {"com.example.excluded"}, 400);
  }
  // Requests made to an application's own elements.
  size_t askedOf(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : sim.log()) n += r.element.starts_with(prefix) ? 1 : 0;
    return n;
  }

  base::ManualClock clock;
  SimAccessibility sim{&clock};
  std::vector<WindowEntry> windows;
  CaptureTarget target;
};

template <typename T>
bool is(const AXHitOutcome& o) {
  return std::holds_alternative<T>(o.value);
}

TEST(AreaAX, OwnAndExcludedApplicationsAreNeverRead) {
  Desktop d;
  auto area = d.make();
  EXPECT_TRUE(is<AXHitOutcome::WrongWindow>(area.hitTest({20, 20}, d.target)));
  EXPECT_TRUE(is<AXHitOutcome::WrongWindow>(area.hitTest({120, 20}, d.target)));
  const auto hit = area.hitTest({210, 20}, d.target);
  ASSERT_TRUE(is<AXHit>(hit));
  EXPECT_EQ(std::get<AXHit>(hit.value).identity.role, "AXButton");
  EXPECT_TRUE(is<AXHitOutcome::NoElement>(area.hitTest({900, 400}, d.target)));
  EXPECT_EQ(d.askedOf("own"), 0u);
  EXPECT_EQ(d.askedOf("excluded"), 0u);
  EXPECT_EQ(area.applications(), 1u);
  EXPECT_EQ(area.systemCalls(), 4);
  const auto occlusion = area.occlusion();
  ASSERT_EQ(occlusion.windows.size(), 1u);
  EXPECT_EQ(occlusion.windows[0].pid, kEditorPID);
  EXPECT_EQ(area.answering(), (std::map<int32_t, bool>{{kEditorPID, true}}));
}

TEST(AreaAX, ThirtyTwoApplicationsAtMost) {
  Desktop d;
  for (int i = 0; i < 33; ++i) {
    ASSERT_TRUE(d.sim.addApplication(1000 + i, app(fmt::format("app{}", i), 1000 + 100 * i)));
  }
  auto area = d.make();
  for (int i = 0; i < 33; ++i) {
    const auto outcome = area.hitTest({1010.0 + 100 * i, 20}, d.target);
    if (i < 32) {
      EXPECT_TRUE(is<AXHit>(outcome)) << i;
    } else {
      EXPECT_TRUE(is<AXHitOutcome::Unavailable>(outcome));
    }
  }
  EXPECT_EQ(area.applications(), 32u);
  EXPECT_EQ(area.leverSummary(), (std::map<std::string, int64_t>{{"absent", 32}}));
  EXPECT_EQ(d.askedOf("app32"), 0u);
  EXPECT_EQ(area.restoreAll(), std::nullopt) << "nothing was forced on";
}

TEST(AreaAX, LeversGoBackAtTheEnd) {
  Desktop d;
  auto area = d.make();
  ASSERT_NE(area.snapshotter(kEditorPID), nullptr);
  EXPECT_EQ(area.leverSummary(), (std::map<std::string, int64_t>{{"forced-on", 1}}));
  d.sim.refuseSet("editor", "AXManualAccessibility", AXError::cannotComplete);
  EXPECT_EQ(area.restoreAll(), false);
  Desktop ok;
  auto area2 = ok.make();
  area2.snapshotter(kEditorPID);
  EXPECT_EQ(area2.restoreAll(), true);
  EXPECT_EQ(ok.sim.attributeOf("editor", "AXManualAccessibility"), platform::accessibility::Value(false));
}

TEST(AreaAX, FrontmostApplication) {
  struct Case {
    const char* name;
    std::vector<int32_t> order;  // applications front-most first; the first one has the keyboard
    Rect rect;
    int32_t want;
  };
  const Case cases[] = {
      {"its window meets the rectangle", {kEditorPID}, {250, 50, 100, 100}, kEditorPID},
      {"its window only touches it", {kEditorPID}, {300, 0, 100, 100}, 0},
      {"excluded", {kExcludedPID}, {0, 0, 1000, 500}, 0},
      {"our own", {kOwnPID}, {0, 0, 1000, 500}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    SimAccessibility sim{&clock};
    for (const int32_t pid : c.order) {
      const char* name = pid == kEditorPID ? "editor" : pid == kOwnPID ? "own" : "excluded";
      ASSERT_TRUE(sim.addApplication(pid, app(name, pid == kEditorPID ? 200 : 0)));
    }
    Desktop d;
    AreaAX area({sim, clock, kOwnPID,
                 [](int32_t pid) -> std::optional<std::string> {
                   return pid == kExcludedPID ? std::optional<std::string>("com.example.excluded") : std::nullopt;
                 },
                 nullptr},
                {"com.example.excluded"}, 400);
    EXPECT_EQ(area.frontmostPID(c.rect, d.windows), c.want);
  }
  // A silent desktop: the breaker opens and the next question is not even asked.
  Desktop d;
  auto area = d.make();
  d.sim.cannotComplete(0, d.clock.monotonicNanos(), d.clock.monotonicNanos() + 10'000'000'000);
  const int64_t before = d.clock.monotonicNanos();
  EXPECT_EQ(area.frontmostPID({0, 0, 1000, 500}, d.windows), 0);
  EXPECT_EQ(area.systemTimeouts(), 1);
  EXPECT_EQ(d.clock.monotonicNanos() - before, 500'000'000) << "bounded by the half-second time-out";
  EXPECT_TRUE(area.breakerOpen());
  EXPECT_TRUE(is<AXHitOutcome::Unavailable>(area.hitTest({210, 20}, d.target)));
  EXPECT_EQ(area.systemCalls(), 1);
}

}  // namespace
}  // namespace tal::screen
