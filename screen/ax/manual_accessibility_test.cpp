#include "screen/ax/manual_accessibility.h"

#include <gtest/gtest.h>

#include "platform/accessibility/sim_accessibility.h"

namespace tal::screen {
namespace {

using platform::accessibility::AXError;
using platform::accessibility::SimAccessibility;
namespace ax = platform::accessibility;
using State = ManualAccessibilityLever::State;

TEST(ManualAccessibilityLever, EngageAndGiveBack) {
  struct Case {
    const char* attribute;  // the application's "AXManualAccessibility", or nothing
    std::optional<AXError> refused;
    State want;
    const char* slug;
    int writes;  // engaging and giving back
  };
  const Case cases[] = {
      {R"(,"AXManualAccessibility":true)", std::nullopt, State::alreadyOn(), "already-on", 0},
      {R"(,"AXManualAccessibility":false)", std::nullopt, State::forcedOn(), "forced-on", 2},
      {R"(,"AXManualAccessibility":0)", std::nullopt, State::forcedOn(), "forced-on", 2},
      {R"(,"AXManualAccessibility":false)", AXError::attributeUnsupported, State::failed(-25205), "set-failed-25205",
       1},
      {"", std::nullopt, State::absent(), "absent", 0},
      {R"(,"AXManualAccessibility":"yes")", std::nullopt, State::absent(), "absent", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    SimAccessibility sim;
    ASSERT_TRUE(sim.addApplication(3, std::string(R"({"id":"app","AXRole":"AXApplication")") + c.attribute + "}"));
    if (c.refused) sim.refuseSet("app", "AXManualAccessibility", *c.refused);
    const auto app = sim.application(3);
    const State s = ManualAccessibilityLever::engage(sim, app);
    EXPECT_EQ(s, c.want);
    EXPECT_EQ(s.slug(), c.slug);
    const auto back = ManualAccessibilityLever::giveBack(sim, app, s);
    EXPECT_EQ(back.has_value(), c.want == State::forcedOn());
    EXPECT_EQ(sim.setCount("app", "AXManualAccessibility"), c.writes);
    if (c.want == State::forcedOn()) {
      EXPECT_EQ(back, true);
      EXPECT_EQ(sim.attributeOf("app", "AXManualAccessibility"), ax::Value(false));
    }
  }
  EXPECT_NE(State::failed(-25205), State::failed(-25200));
  EXPECT_EQ(State::failed(-25205), State::failed(-25205));
}

TEST(ManualAccessibilityLever, ReadIsNotCountedByTheReader) {
  base::ManualClock clock;
  SimAccessibility sim(&clock);
  ASSERT_TRUE(sim.addApplication(3, R"({"id":"app","AXRole":"AXApplication","AXManualAccessibility":true})"));
  AXReader reader(sim, clock, 3);
  sim.cannotComplete(3, clock.monotonicNanos(), clock.monotonicNanos() + base::kNanosPerSecond);
  EXPECT_FALSE(ManualAccessibilityLever::read(sim, reader.app()));
  EXPECT_EQ(reader.calls(), 0);
  EXPECT_EQ(reader.timeouts(), 0);
}

// A root with `fanout` children per node down to `depth` levels; every other node titled.
std::string tree(int fanout, int depth) {
  int next = 0;
  std::function<std::string(int)> node = [&](int level) {
    const int id = next++;
    std::string s = "{\"id\":\"n" + std::to_string(id) + "\",\"AXRole\":\"AXGroup\"";
    if (id % 2 == 0) s += ",\"AXTitle\":\"t\"";
    if (level < depth) {
      s += ",\"children\":[";
      for (int i = 0; i < fanout; ++i) s += (i ? "," : "") + node(level + 1);
      s += "]";
    }
    return s + "}";
  };
  return R"({"id":"app","AXRole":"AXApplication","children":[)" + node(0) + "]}";
}

TEST(AXCensus, CapAndBudget) {
  struct Case {
    const char* name;
    int fanout, depth;
    int64_t cap;
    int64_t latencyMs;
    int64_t nodes;
    bool capped;
    int64_t labelled;  // -1: not checked
  };
  const Case cases[] = {
      {"a lone root", 0, 0, 5000, 0, 1, false, 1},
      {"exactly the cap", 3, 1, 4, 0, 4, false, 2},  // 1 + 3
      {"larger than the cap", 3, 2, 4, 0, 4, true, -1},
      {"under the cap", 3, 2, 5000, 0, 13, false, 7},
      // 1 ms per request, three requests per node: the 100 ms budget ends it.
      {"budget", 3, 5, 5000, 1, 34, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    SimAccessibility sim(&clock);
    ASSERT_TRUE(sim.addApplication(8, tree(c.fanout, c.depth)));
    sim.setLatencyNs(c.latencyMs * base::kNanosPerMilli);
    AXReader reader(sim, clock, 8);
    const auto count = AXCensus::count(reader, sim.element("n0"), c.cap, 100);
    EXPECT_EQ(count.nodes, c.nodes);
    EXPECT_EQ(count.capped, c.capped);
    if (c.labelled >= 0) {
      EXPECT_EQ(count.labelled, c.labelled);
    }
    if (c.latencyMs > 0) {
      EXPECT_GE(count.ms, 100);
      EXPECT_LE(count.ms, 103);
    }
  }
}

TEST(AXCensus, FailedReadsCountAsBareNodes) {
  base::ManualClock clock;
  SimAccessibility sim(&clock);
  ASSERT_TRUE(sim.addApplication(8, tree(2, 2)));
  AXReader reader(sim, clock, 8);
  sim.cannotComplete(8, clock.monotonicNanos(), clock.monotonicNanos() + 100 * base::kNanosPerSecond);
  const auto count = AXCensus::count(reader, sim.element("n0"), 5000, 3000);
  EXPECT_EQ(count.nodes, 1);
  EXPECT_EQ(count.labelled, 0);
  EXPECT_FALSE(count.capped);
  EXPECT_EQ(reader.timeouts(), 3);  // title, description, children
  EXPECT_EQ(reader.calls(), 3);
}

}  // namespace
}  // namespace tal::screen
