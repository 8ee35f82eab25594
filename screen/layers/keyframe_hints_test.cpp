#include "screen/layers/keyframe_hints.h"

#include <gtest/gtest.h>

namespace tal::screen {
namespace {

using KeyframeHints::Reason;

TEST(KeyframeHints, Rows) {
  EXPECT_EQ(KeyframeHints::row("2026-01-01T00:00:01.500Z", 1500, Reason::click).compact(),
            R"({"t_utc":"2026-01-01T00:00:01.500Z","t_ms":1500,"reason":"click","weight":1,"detail":{}})");
  EXPECT_EQ(
      KeyframeHints::row("t", -3, Reason::focusChange, {{"role", OJSON::s("AXButton")}, {"x", OJSON::i(4)}}).compact(),
      R"({"t_utc":"t","t_ms":-3,"reason":"focus-change","weight":0.7,"detail":{"role":"AXButton","x":4}})");
  EXPECT_EQ(KeyframeHints::row("t", 0, Reason::dwell).compact().find(R"("weight":0.9)") != std::string::npos, true);
  for (const auto r : KeyframeHints::allReasons) EXPECT_EQ(KeyframeHints::reason(KeyframeHints::rawValue(r)), r);
  EXPECT_FALSE(KeyframeHints::reason("Dwell"));
}

TEST(KeyframeHints, Content) {
  EXPECT_EQ(
      KeyframeHints::content("keyframe-hints.jsonl").compact(),
      R"({"kind":"keyframe-hints","advisory":true,"refs":[{"ref":"git-file","path":"keyframe-hints.jsonl","mime":"application/x-ndjson"}],"reasons":{"dwell":{"weight":0.9,"threshold_ms":1500},"click":{"weight":1},"focus-change":{"weight":0.7},"mark":{"weight":1}},"retention_note":"derived, not sacred: advisory; dwell, click and focus-change rows are re-derivable from the pointer and ax-tree layers. A `mark` row (the person flagged the moment) is not )"
      "\xE2\x80\x94"
      R"( it is the one reason recorded only here."})");
}

TEST(DwellHintGate, OneHintPerDwell) {
  DwellHintGate gate;
  EXPECT_FALSE(gate.shouldEmit(1499, 100, true));
  EXPECT_FALSE(gate.firedForStartNs);
  EXPECT_TRUE(gate.shouldEmit(1500, 100, true));
  EXPECT_FALSE(gate.shouldEmit(1600, 100, true));
  EXPECT_FALSE(gate.shouldEmit(9000, 100, true));
  // A new dwell earns the next one.
  EXPECT_TRUE(gate.shouldEmit(1500, 200, true));

  // Hidden: no hint, gate untouched, so the same dwell still fires once visible.
  DwellHintGate hidden;
  EXPECT_FALSE(hidden.shouldEmit(5000, 300, false));
  EXPECT_FALSE(hidden.firedForStartNs);
  EXPECT_TRUE(hidden.shouldEmit(5100, 300, true));
}

}  // namespace
}  // namespace tal::screen
