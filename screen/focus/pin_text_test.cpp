#include "screen/focus/pin_text.h"

#include <gtest/gtest.h>

#include "platform/text/sim_text_recognizer.h"

namespace tal::screen {
namespace {

PinText::Line at(std::string text, double mid, double x = 0.1) {
  // A box of height 0.02 centred on `mid`.
  return {std::move(text), {x, mid - 0.01, 0.2, 0.02}};
}

TEST(PinTextJoin, ReadingOrder) {
  struct Case {
    const char* name;
    std::vector<PinText::Line> lines;
    std::string want;
  };
  const Case cases[] = {
      {"0.01 apart share a row", {{"low", {0.5, 0, 0.1, 0}}, {"high", {0.1, 0.01, 0.1, 0}}}, "high\nlow"},
      {"0.01 apart share a row, left first",
       {{"right", {0.6, 0.01, 0.1, 0}}, {"left", {0.1, 0, 0.1, 0}}},
       "left\nright"},
      {"0.0101 apart are two rows", {{"right", {0.6, 0.0101, 0.1, 0}}, {"left", {0.1, 0, 0.1, 0}}}, "right\nleft"},
      {"0.5 and 0.49 are two rows", {{"b", {0.1, 0.49, 0.1, 0}}, {"a", {0.6, 0.5, 0.1, 0}}}, "a\nb"},
      {"a row is measured from its first line",
       {at("third", 0.489, 0.0), at("second", 0.495, 0.1), at("first", 0.500, 0.9)},
       "second\nfirst\nthird"},
      {"same row, B at 0.6 and A at 0.1", {at("B", 0.5, 0.6), at("A", 0.5, 0.1)}, "A\nB"},
      {"equal midpoints and edges keep the recogniser's order", {at("one", 0.5), at("two", 0.5)}, "one\ntwo"},
      {"white space only gives nothing", {at("  ", 0.9), at("\n\t", 0.5)}, ""},
      {"trimmed, inner breaks stay",
       {at(" \u00a0top line\nsecond part \n", 0.9), at("\u2028next\u3000", 0.1)},
       "top line\nsecond part\nnext"},
      {"nothing at all", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PinText::join(c.lines), c.want) << c.name;
}

TEST(PinTextJoin, CharacterBudget) {
  const std::string l2500(2500, 'x'), l1000(1000, 'a'), l999(999, 'b'), l1000b(1000, 'c');
  EXPECT_EQ(PinText::join({at(l2500, 0.9), at("later", 0.1)}), std::string(2000, 'x'));
  EXPECT_EQ(PinText::join({at(l1000, 0.9), at(l999, 0.5)}), l1000 + "\n" + l999);
  // 1000 + 1 + 1000 is over: the first alone, and nothing after the first line that does not fit.
  EXPECT_EQ(PinText::join({at(l1000, 0.9), at(l1000b, 0.5), at("z", 0.1)}), l1000);
  // Characters are grapheme clusters: 2000 flags of two code points each fit.
  std::string flags;
  for (int i = 0; i < 2001; ++i) flags += "\U0001F1EB\U0001F1F7";
  const std::string cut = PinText::join({at(flags, 0.5)});
  EXPECT_EQ(cut.size(), 2000u * 8);
}

TEST(PinTextRecognize, UnreadableAndRecogniserErrors) {
  platform::text::SimTextRecognizer sim;
  auto r = PinText::recognize("/no/such/file.png", sim);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), "not a readable image");

  sim.failure = platform::text::RecognizerError{"tesseract", 2, "recognition failed"};
  r = PinText::recognize(TAL_TEST_SOURCE_DIR "/pin_text.cpp", sim);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), "Error Domain=tesseract Code=2 \"recognition failed\"");

  sim.failure.reset();
  sim.lines = {{"second", {0.1, 0.2, 0.5, 0.1}}, {"first", {0.1, 0.7, 0.5, 0.1}}};
  EXPECT_EQ(PinText::recognize(TAL_TEST_SOURCE_DIR "/pin_text.cpp", sim), "first\nsecond");
}

TEST(AppFocus, Lines) {
  struct Case {
    FocusObject object;
    std::string want;
  };
  const Case cases[] = {
      {AppFocus::frontmostLine(std::nullopt, "com.x", "X"), R"({"pid":null})"},
      {AppFocus::frontmostLine(0, "com.x", "X"), R"({"pid":null})"},
      {AppFocus::frontmostLine(-4, std::nullopt, std::nullopt), R"({"pid":null})"},
      {AppFocus::frontmostLine(42, "org/x", ""), R"({"bundle_id":"org\/x","name":"","pid":42})"},
      {AppFocus::frontmostLine(42, std::nullopt, "Name"), R"({"name":"Name","pid":42})"},
      {AppFocus::frontmostLine(42, "com.x", std::nullopt), R"({"bundle_id":"com.x","pid":42})"},
      {AppFocus::activateLine(true, "declined"), R"({"activated":true})"},
      {AppFocus::activateLine(false, std::nullopt), R"({"activated":false})"},
      {AppFocus::activateLine(false, "no-such-app"), R"({"activated":false,"reason":"no-such-app"})"},
      {PinText::line("a/b \"q\" \\ \n\t\x01 caf\u00e9"), R"({"text":"a\/b \"q\" \\ \n\t\u0001 café"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(AppFocus::json(c.object), c.want);
}

}  // namespace
}  // namespace tal::screen
