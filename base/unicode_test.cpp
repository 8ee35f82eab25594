// The printable form of text from outside: controls escaped, ill-formed bytes replaced, widths as
// printed.
#include "base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace tal::base {
namespace {

using namespace std::string_literals;

TEST(Printable, EscapesControlsAndReplacesIllFormedBytes) {
  struct Case {
    std::string text;
    std::string printed;
  };
  const Case cases[] = {
      {"", ""},
      {"Plain title - 42%", "Plain title - 42%"},
      // Valid text of any script, wide or combining, is kept as it is; so is a backslash.
      {"\u00e9t\u00e9 \u2014 \u65e5\u672c\u8a9e e\u0301 \U0001F44D\U0001F3FD \u00a0",
       "\u00e9t\u00e9 \u2014 \u65e5\u672c\u8a9e e\u0301 \U0001F44D\U0001F3FD \u00a0"},
      {"C:\\dir\\x1b", "C:\\dir\\x1b"},
      // Terminal sequences: colour, title (ended by BEL or ST), clear screen.
      {"\x1b[31mRED \x1b[0m \x1b]0;pwned\x07 \x1b[2J", "\\x1b[31mRED \\x1b[0m \\x1b]0;pwned\\x07 \\x1b[2J"},
      {"\x1b]2;t\x1b\\", "\\x1b]2;t\\x1b\\"},
      {"one\r\ntwo\nthree\rfour\tfive", "one\\r\\ntwo\\nthree\\rfour\\tfive"},
      {"a\0b"s, "a\\x00b"},
      {"\x01\x08\x0b\x0c\x1f\x7f", "\\x01\\x08\\x0b\\x0c\\x1f\\x7f"},
      // C1 controls as characters: NEL, CSI, OSC, ST.
      {"\u0080\u0085\u009b31m\u009d0;x\u009c\u009f", "\\x80\\x85\\x9b31m\\x9d0;x\\x9c\\x9f"},
      // Bytes that are not UTF-8, among them the 8-bit CSI byte alone and a cut sequence.
      {"\xff\xfe", "\ufffd\ufffd"},
      {"a\x9b"s + "31mb", "a\ufffd31mb"},
      {"x\xe6\x97", "x\ufffd"},
      {"\xc0\xaf\xed\xa0\x80!", "\ufffd\ufffd\ufffd\ufffd\ufffd!"},
      {"\xc3(\x1b", "\ufffd(\\x1b"},
  };
  for (const auto& c : cases) {
    const std::string printed = printable(c.text);
    EXPECT_EQ(printed, c.printed) << testing::PrintToString(c.text);
    EXPECT_TRUE(isValidUTF8(printed)) << testing::PrintToString(c.text);
    EXPECT_EQ(printable(printed), printed) << "printed twice: " << testing::PrintToString(c.text);
  }
}

TEST(Printable, PrefixFitsItsWidthAsPrintedAndNeverCutsAnEscape) {
  struct Case {
    std::string text;
    size_t max;
    std::string printed;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"abc", 0, ""},
      // An escape counts as the characters it prints as, and goes whole or not at all.
      {"ab\x1b", 5, "ab"},
      {"ab\x1b", 6, "ab\\x1b"},
      {"\x1b[2J", 3, ""},
      {"\x1b[2J", 6, "\\x1b[2"},
      {"\r\n", 3, ""},
      {"\r\nX", 4, "\\r\\n"},
      {"x\u0085y", 5, "x\\x85"},
      // Measured in terminal columns: combining marks add nothing, wide letters and emoji take two, and
      // one that would stick out of the column is left out whole.
      {"e\u0301\u0301xyz", 2, "e\u0301\u0301x"},
      {"\u65e5\u672c\u8a9e", 4, "\u65e5\u672c"},
      {"\u65e5\u672c\u8a9e", 5, "\u65e5\u672c"},
      {"a\u65e5\u672c", 2, "a"},
      {"\U0001F44D\U0001F3FDok", 3, "\U0001F44D\U0001F3FDo"},
      {"\U0001F44D\U0001F3FDok", 1, ""},
      // A mark after a control joins the escape's last letter.
      {"\x1b\u0301Zq", 5, "\\x1b\u0301Z"},
      // Bytes that are not UTF-8 print as one replacement character each.
      {"\xff\xfe"s + "ab", 3, "\ufffd\ufffda"},
  };
  for (const auto& c : cases) {
    const std::string printed = printablePrefix(c.text, c.max);
    EXPECT_EQ(printed, c.printed) << testing::PrintToString(c.text) << " in " << c.max;
    EXPECT_LE(displayWidth(printed), c.max) << testing::PrintToString(c.text);
    EXPECT_TRUE(printable(c.text).starts_with(printed)) << testing::PrintToString(c.text);
  }
}

TEST(Printable, DisplayWidthIsTheTerminalsColumns) {
  struct Case {
    std::string text;
    size_t columns;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\\x1b[2J", 7},                                    // an escape as printed
      {"\u65e5\u672c\u8a9e", 6},                          // CJK ideographs
      {"\uff21\u3000", 4},                                // a full-width letter and space
      {"\ud55c\uae00", 4},                                // Hangul syllables
      {"e\u0301\u0301", 1},                               // combining marks
      {"\U0001F600\U0001F600", 4},                        // emoji
      {"\U0001F44D\U0001F3FD", 2},                        // one emoji with its skin tone
      {"\U0001F468\u200d\U0001F469\u200d\U0001F467", 2},  // a family joined into one
      {"a\u200bb", 2},                                    // a zero-width space
      {"\u00e9t\u00e9 \u2014 ok", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(displayWidth(c.text), c.columns) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace tal::base
