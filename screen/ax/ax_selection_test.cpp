#include "screen/ax/ax_selection.h"

#include <gtest/gtest.h>

#include "platform/accessibility/sim_accessibility.h"

namespace tal::screen {
namespace {

using platform::accessibility::Range;
using platform::accessibility::SimAccessibility;
using Selection = SelectionRows::Selection;
using Row = SelectionGate::Row;

Selection sel(std::string text, int64_t length, std::optional<Rect> bounds = std::nullopt) {
  return Selection{std::move(text), length, bounds};
}

TEST(SelectionGate, OpensUpdatesAndClosesOnce) {
  SelectionGate g;
  EXPECT_TRUE(g.observe("a", "AXStaticText", sel("", 0)).empty()) << "nothing open yet";
  EXPECT_EQ(g.observe("a", "AXStaticText", sel("hel", 3)), (std::vector<Row>{{"a", "AXStaticText", sel("hel", 3)}}));
  // Same text and length: other bounds or another role alone give nothing.
  EXPECT_TRUE(g.observe("a", "AXGroup", sel("hel", 3, Rect{1, 2, 3, 4})).empty());
  EXPECT_EQ(g.observe("a", "AXStaticText", sel("hello", 5)).size(), 1u);
  EXPECT_EQ(g.open()->selection.text, "hello");
  // A caret closes once.
  EXPECT_EQ(g.observe("a", "AXStaticText", sel("", 0)), (std::vector<Row>{{"a", "AXStaticText", {}}}));
  EXPECT_TRUE(g.observe("a", "AXStaticText", sel("", 0)).empty());
  EXPECT_FALSE(g.open());
  EXPECT_EQ(g.last()->ref, "a") << "the closed row is remembered";
}

TEST(SelectionGate, AnotherElementClosesTheOpenOneFirst) {
  SelectionGate g;
  g.observe("a", "AXStaticText", sel("one", 3, Rect{0, 0, 10, 10}));
  const auto rows = g.observe("b", "AXCell", sel("two", 3));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (Row{"a", "AXStaticText", {}}));
  EXPECT_EQ(rows[1], (Row{"b", "AXCell", sel("two", 3)}));
  // An empty reading from any element closes the open one.
  EXPECT_EQ(g.observe("c", "AXCell", sel("", 0)), (std::vector<Row>{{"b", "AXCell", {}}}));
}

TEST(SelectionGate, CloseKeepsTheNamedElementOpen) {
  SelectionGate g;
  EXPECT_FALSE(g.close(std::nullopt));
  g.observe("a", "AXStaticText", sel("x", 1));
  EXPECT_FALSE(g.close("a"));
  EXPECT_EQ(g.close("b"), (Row{"a", "AXStaticText", {}}));
  EXPECT_FALSE(g.close(std::nullopt)) << "already closed";
  g.observe("a", "AXStaticText", sel("x", 1));
  EXPECT_TRUE(g.close(std::nullopt));
}

TEST(SelectionGate, TextIsCappedBeforeComparing) {
  SelectionGate g;
  const std::string long1 = std::string(500, 'a') + "b";
  const std::string long2 = std::string(500, 'a') + "c";
  const auto rows = g.observe("a", "AXStaticText", sel(long1, 501));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].selection.text.size(), 500u);
  EXPECT_TRUE(g.observe("a", "AXStaticText", sel(long2, 501)).empty());
}

TEST(SelectionRows, Layout) {
  CaptureTarget target;
  target.frame = {100, 50, 400, 300};
  EXPECT_EQ(SelectionRows::row("T", 7, "axn_1", "AXStaticText", sel("hi", 2, Rect{110.4, 60.5, 20, 10}), target)
                .compact(),
            R"({"t_utc":"T","t_ms":7,"ax_ref":"axn_1","role":"AXStaticText","text":"hi","length":2,)"
            R"("frame":{"x":10,"y":11,"w":20,"h":10}})");
  EXPECT_EQ(SelectionRows::row("T", 7, std::nullopt, "", sel("", 0), target).compact(),
            R"({"t_utc":"T","t_ms":7,"ax_ref":null,"role":null,"text":"","length":0,"frame":null})");
}

constexpr const char* kApp = R"({"id":"app","AXRole":"AXApplication","children":[
  {"id":"w","AXRole":"AXWindow","children":[
    {"id":"lbl","AXRole":"AXStaticText","AXValue":"hello world","AXSelectedTextRange":{"location":6,"length":5},
     "AXSelectedText":"world","AXBoundsForRange":{"x":40,"y":20,"w":50,"h":12}},
    {"id":"caret","AXRole":"AXStaticText","AXSelectedTextRange":{"location":3,"length":0},"AXSelectedText":"zz"},
    {"id":"norange","AXRole":"AXStaticText","AXSelectedText":"\ud83d\ude00ab"},
    {"id":"flat","AXRole":"AXStaticText","AXSelectedTextRange":{"location":0,"length":2},"AXSelectedText":"ab",
     "AXBoundsForRange":{"x":40,"y":20,"w":0,"h":0}},
    {"id":"none","AXRole":"AXStaticText","AXSelectedTextRange":{"location":0,"length":2}},
    {"id":"entry","AXRole":"AXTextField","AXSelectedTextRange":{"location":0,"length":2},"AXSelectedText":"pw"}]}]})";

TEST(SelectionProbe, Readings) {
  base::ManualClock clock;
  SimAccessibility sim(&clock);
  ASSERT_TRUE(sim.addApplication(5, kApp));
  AXReader reader(sim, clock, 5);
  struct Case {
    const char* id;
    std::optional<Selection> want;
  };
  const Case cases[] = {
      {"lbl", sel("world", 5, Rect{40, 20, 50, 12})},
      {"caret", sel("", 0)},
      {"norange", sel("\U0001F600ab", 4)},  // UTF-16 count without a range
      {"flat", sel("ab", 2)},               // an empty rectangle is no bounds
      {"none", std::nullopt},               // no text to read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    AXNodeInfo info;
    info.role = "AXStaticText";
    EXPECT_EQ(SelectionProbe::read(sim.element(c.id), info, reader), c.want);
  }
}

TEST(SelectionProbe, ALongSelectionTransfersAPrefixAndBoundsTheWhole) {
  base::ManualClock clock;
  SimAccessibility sim(&clock);
  std::string text;
  for (int i = 0; i < 10'000; ++i) text += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(sim.addApplication(5, std::string(R"({"id":"app","AXRole":"AXApplication","children":[
    {"id":"doc","AXRole":"AXStaticText","AXValue":")") + text +
                                          R"(","AXSelectedTextRange":{"location":0,"length":10000},
     "AXBoundsForRange":{"x":0,"y":0,"w":300,"h":900}}]})"));
  AXReader reader(sim, clock, 5);
  AXNodeInfo info;
  info.role = "AXStaticText";
  const auto s = SelectionProbe::read(sim.element("doc"), info, reader);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->length, 10000);
  EXPECT_EQ(s->text, text.substr(0, 2000));
  EXPECT_EQ(s->bounds, (Rect{0, 0, 300, 900}));
  EXPECT_EQ(sim.asked("AXSelectedText"), 0u);
  std::vector<std::pair<std::string, Range>> ranges;
  for (const auto& r : sim.log()) {
    if (r.range) ranges.emplace_back(r.attribute, *r.range);
  }
  EXPECT_EQ(ranges, (std::vector<std::pair<std::string, Range>>{{"AXStringForRange", Range{0, 2000}},
                                                                {"AXBoundsForRange", Range{0, 10000}}}));
  EXPECT_EQ(reader.calls(), 3);
}

TEST(SelectionProbe, NothingIsAskedOfElementsThatTakeTyping) {
  base::ManualClock clock;
  SimAccessibility sim(&clock);
  ASSERT_TRUE(sim.addApplication(5, kApp));
  AXReader reader(sim, clock, 5);
  struct Case {
    const char* role;
    const char* subrole;
    bool inEditableRegion;
  };
  const Case cases[] = {{"AXTextField", "", false}, {"AXSearchField", "", false}, {"AXTextArea", "", false},
                        {"AXComboBox", "", false},  {"AXGroup", "AXSecureTextField", false},
                        {"AXStaticText", "", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + "/" + c.subrole);
    AXNodeInfo info;
    info.role = c.role;
    info.subrole = c.subrole;
    info.inEditableRegion = c.inEditableRegion;
    sim.clearLog();
    EXPECT_EQ(SelectionProbe::read(sim.element("entry"), info, reader), std::nullopt);
    EXPECT_TRUE(sim.log().empty());
  }
}

}  // namespace
}  // namespace tal::screen
