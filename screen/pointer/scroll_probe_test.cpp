#include "screen/pointer/scroll_probe.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/accessibility/sim_accessibility.h"

namespace tal::screen {
namespace {

using platform::accessibility::SimAccessibility;
namespace ax = platform::accessibility;

constexpr int32_t kPid = 77;

// Scroll areas with bars of every kind the probe meets.
constexpr const char* kTree = R"({"id":"app","AXRole":"AXApplication","children":[
  {"id":"win","AXRole":"AXWindow","AXPosition":{"x":0,"y":0},"AXSize":{"w":800,"h":600},"children":[
   {"id":"both","AXRole":"AXScrollArea","AXVerticalScrollBar":{"ref":"v1"},"AXHorizontalScrollBar":{"ref":"h1"},
    "children":[
     {"id":"v1","AXRole":"AXScrollBar","AXValue":0.4,"AXSize":{"w":12,"h":200},"children":[
       {"id":"v1k","AXRole":"AXValueIndicator","AXSize":{"w":12,"h":50}}]},
     {"id":"h1","AXRole":"AXScrollBar","AXValue":1.7,"AXSize":{"w":300,"h":12},"children":[
       {"id":"h1x","AXRole":"AXButton","AXSize":{"w":12,"h":12}},
       {"id":"h1k","AXRole":"AXValueIndicator"},
       {"id":"h1k2","AXRole":"AXValueIndicator","AXSize":{"w":450,"h":12}}]}]},
   {"id":"odd","AXRole":"AXScrollArea","AXVerticalScrollBar":{"ref":"v2"},"AXHorizontalScrollBar":{"ref":"h2"},
    "children":[
     {"id":"v2","AXRole":"AXScrollBar","AXValue":-0.2,"AXSize":{"w":12,"h":0},"children":[
       {"id":"v2k","AXRole":"AXValueIndicator","AXSize":{"w":12,"h":5}}]},
     {"id":"h2","AXRole":"AXScrollBar","AXValue":"half"}]},
   {"id":"nobar","AXRole":"AXScrollArea","AXVerticalScrollBar":"not an element",
    "AXHorizontalScrollBar":{"error":-25212}}]}]})";

class ScrollProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim.addApplication(kPid, kTree)); }

  base::ManualClock clock;
  SimAccessibility sim{&clock};
  AXReader reader{sim, clock, kPid};
};

TEST_F(ScrollProbeTest, BarsClampAndSkipWhatCannotBeRead) {
  const auto both = ScrollProbe::bars(sim.element("both"), reader);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].axis, ScrollRows::Axis::vertical);
  EXPECT_EQ(both[0].pos, 0.4);
  EXPECT_EQ(both[1].axis, ScrollRows::Axis::horizontal);
  EXPECT_EQ(both[1].pos, 1.0) << "1.7 counts as the end";
  EXPECT_EQ(reader.calls(), 4) << "two reads per axis";

  const auto odd = ScrollProbe::bars(sim.element("odd"), reader);
  ASSERT_EQ(odd.size(), 1u) << "a text value is no position";
  EXPECT_EQ(odd[0].pos, 0.0) << "-0.2 counts as the start";

  sim.setAttribute("v1", "AXValue", ax::Number{std::nan("")});
  const auto nan = ScrollProbe::bars(sim.element("both"), reader);
  ASSERT_EQ(nan.size(), 1u) << "a value that is not finite is ignored";
  EXPECT_EQ(nan[0].axis, ScrollRows::Axis::horizontal);

  EXPECT_TRUE(ScrollProbe::bars(sim.element("nobar"), reader).empty());
}

TEST_F(ScrollProbeTest, VisibleFractionFromTheFirstSizedIndicator) {
  const auto both = ScrollProbe::bars(sim.element("both"), reader);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(ScrollProbe::visibleFraction(both[0], reader), 0.25);
  EXPECT_EQ(ScrollProbe::visibleFraction(both[1], reader), 1.0) << "the unsized indicator is passed over; 1.5 clamps";

  const auto odd = ScrollProbe::bars(sim.element("odd"), reader);
  EXPECT_EQ(ScrollProbe::visibleFraction(odd[0], reader), std::nullopt) << "a bar of no length";
  sim.removeNode("v1k");
  EXPECT_EQ(ScrollProbe::visibleFraction(both[0], reader), std::nullopt) << "no indicator";
}

TEST_F(ScrollProbeTest, ATimeoutRestsTheReader) {
  sim.cannotComplete(kPid, clock.monotonicNanos(), clock.monotonicNanos() + 10'000'000'000);
  EXPECT_TRUE(ScrollProbe::bars(sim.element("both"), reader).empty());
  EXPECT_GE(reader.timeouts(), 1);
  EXPECT_TRUE(reader.breakerOpen());
}

}  // namespace
}  // namespace tal::screen
