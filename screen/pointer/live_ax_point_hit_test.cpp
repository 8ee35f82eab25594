#include "screen/pointer/live_ax_point_hit.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/accessibility/sim_accessibility.h"

namespace tal::screen {
namespace {

using platform::accessibility::SimAccessibility;

constexpr const char* kEditor = R"({"id":"ed","AXRole":"AXApplication","children":[
  {"id":"w1","AXRole":"AXWindow","AXPosition":{"x":0,"y":0},"AXSize":{"w":100,"h":100},"children":[
    {"id":"ok","AXRole":"AXButton","AXPosition":{"x":10,"y":10},"AXSize":{"w":20,"h":20}},
    {"id":"pw","AXRole":"AXTextField","AXSubrole":"AXSecureTextField",
     "AXPosition":{"x":40,"y":10},"AXSize":{"w":40,"h":20}},
    {"id":"odd","AXRole":7,"AXSubrole":{"error":-25212},"AXPosition":{"x":10,"y":50},"AXSize":{"w":20,"h":20}}]}]})";
constexpr const char* kViewer = R"({"id":"vw","AXRole":"AXApplication","children":[
  {"id":"w2","AXRole":"AXWindow","AXPosition":{"x":200,"y":0},"AXSize":{"w":100,"h":100}}]})";

AXPointHit found(int32_t pid, const char* role, std::optional<std::string> subrole = std::nullopt) {
  return AXPointHit{pid, role ? std::optional<std::string>(role) : std::nullopt, std::move(subrole), std::nullopt};
}
AXPointHit failed(const char* slug) {
  return AXPointHit{std::nullopt, std::nullopt, std::nullopt, slug};
}

TEST(LiveAXPointHitTester, HitsAndErrorSlugs) {
  struct Case {
    const char* what;
    std::function<void(SimAccessibility&)> setup;
    std::optional<int32_t> app;  // the application asked; the whole desktop when empty
    Point p;
    AXPointHit want;
  };
  const auto none = [](SimAccessibility&) {};
  const Case cases[] = {
      {"desktop: the button", none, std::nullopt, {15, 15}, found(10, "AXButton")},
      {"desktop: the window of the second application", none, std::nullopt, {250, 50}, found(20, "AXWindow")},
      {"application: the secure field with its subrole", none, 10, {45, 15}, found(10, "AXTextField",
                                                                                "AXSecureTextField")},
      {"application: a role that is not text and an unreadable subrole", none, 10, {15, 55}, found(10, nullptr)},
      {"application: nothing at the point", none, 10, {250, 50}, failed("no-value")},
      {"desktop: nothing at the point", none, std::nullopt, {150, 50}, failed("no-value")},
      {"no such application", none, 99, {15, 15}, failed("invalid-element")},
      {"application refuses", [](SimAccessibility& s) { s.setApiDisabled(20, true); }, 20, {250, 50},
       failed("api-disabled")},
      {"application does not answer", [](SimAccessibility& s) { s.cannotComplete(20, 0, 60'000'000'000); }, 20,
       {250, 50}, failed("cannot-complete")},
      {"not trusted", [](SimAccessibility& s) { s.setTrusted(false); }, std::nullopt, {15, 15},
       failed("api-disabled")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::ManualClock clock(0);
    SimAccessibility sim(&clock);
    ASSERT_TRUE(sim.addApplication(10, kEditor));
    ASSERT_TRUE(sim.addApplication(20, kViewer));
    c.setup(sim);
    LiveAXPointHitTester tester(sim);
    const AXPointHit got = c.app ? tester.application(*c.app, c.p) : tester.systemWide(c.p);
    EXPECT_EQ(got.json().compact(), c.want.json().compact());
    // One element-at; role and subrole only of a hit element, nothing else.
    EXPECT_EQ(sim.asked("<element-at>"), 1u);
    EXPECT_EQ(sim.log().size(), c.want.error ? 1u : 3u);
    // A silent application holds the hit test for half a second, not the default timeout.
    if (c.want.error == "cannot-complete") {
      EXPECT_EQ(clock.monotonicNanos(), 500'000'000);
    }
  }
}

TEST(LiveAXPointHitTester, TrustFollowsTheAccessibilityLayer) {
  SimAccessibility sim;
  const LiveAXPointHitTester tester(sim);
  EXPECT_TRUE(tester.trusted());
  sim.setTrusted(false);
  EXPECT_FALSE(tester.trusted());
}

}  // namespace
}  // namespace tal::screen
