#include "platform/accessibility/sim_accessibility.h"

#include <gtest/gtest.h>

namespace platform::accessibility {
namespace {

constexpr const char* kApp = R"({"id":"app","AXRole":"AXApplication","children":[
  {"id":"w","AXRole":"AXWindow","AXPosition":{"x":0,"y":0},"AXSize":{"w":100,"h":100},"children":[
    {"id":"b","AXRole":"AXButton","AXPosition":{"x":10,"y":10},"AXSize":{"w":20,"h":20}}]}]})";

TEST(SimAccessibility, RefusesMalformedFixtures) {
  SimAccessibility sim;
  for (const char* bad : {"", "[]", R"({"AXRole":"AXApplication"})", R"({"id":"a","children":{}})",
                          R"({"id":"a","AXPosition":{"q":1}})", R"({"id":"a","children":[{"id":"a"}]})"}) {
    EXPECT_FALSE(sim.addApplication(1, bad)) << bad;
  }
  EXPECT_TRUE(sim.addApplication(1, kApp));
  EXPECT_FALSE(sim.addApplication(2, kApp));  // ids are unique across the desktop
}

TEST(SimAccessibility, VirtualTimeLatencySpellsAndMutations) {
  tal::base::ManualClock clock(0);
  SimAccessibility sim(&clock);
  ASSERT_TRUE(sim.addApplication(1, kApp));
  sim.setLatencyNs(1000);
  sim.at(5000, [](SimAccessibility& s) { s.setAttribute("b", "AXTitle", Value(std::string("late"))); });
  EXPECT_FALSE(sim.copyAttributeValue(sim.element("b"), "AXTitle"));
  EXPECT_EQ(clock.monotonicNanos(), 1000);
  clock.setMonotonic(5000);
  EXPECT_EQ(*sim.copyAttributeValue(sim.element("b"), "AXTitle")->text(), "late");

  sim.cannotComplete(1, 6000, 10'000'000'000);
  sim.setMessagingTimeout(sim.element("b"), 0.5f);
  EXPECT_EQ(sim.copyAttributeValue(sim.element("b"), "AXRole").error(), AXError::cannotComplete);
  EXPECT_EQ(clock.monotonicNanos(), 7000 + 500'000'000);  // its latency, then its timeout
  sim.setApiDisabled(1, true);
  EXPECT_EQ(sim.copyAttributeValue(sim.element("b"), "AXRole").error(), AXError::apiDisabled);
}

TEST(SimAccessibility, ElementAtAndTheDesktop) {
  SimAccessibility sim;
  ASSERT_TRUE(sim.addApplication(1, kApp));
  const auto hit = sim.copyElementAtPosition(sim.systemWide(), 15, 15);
  ASSERT_TRUE(hit);
  EXPECT_EQ(SimAccessibility::idOf(*hit), "b");
  EXPECT_EQ(sim.getPid(*hit), 1);
  EXPECT_EQ(SimAccessibility::idOf(*sim.copyElementAtPosition(sim.application(1), 50, 50)), "w");
  EXPECT_EQ(sim.copyElementAtPosition(sim.application(1), 150, 50).error(), AXError::noValue);
  EXPECT_EQ(SimAccessibility::idOf(*sim.copyAttributeValue(sim.systemWide(), "AXFocusedApplication")->element()),
            "app");
  sim.removeNode("w");
  EXPECT_EQ(sim.copyAttributeValue(sim.element("b"), "AXRole").error(), AXError::invalidUIElement);
  sim.setTrusted(false);
  EXPECT_FALSE(sim.isProcessTrusted());
}

}  // namespace
}  // namespace platform::accessibility
