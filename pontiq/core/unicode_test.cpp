#include "pontiq/core/unicode.h"

#include <gtest/gtest.h>

namespace pontiq::core {
namespace {

const std::string kGrin = "\xF0\x9F\x98\x80";  // outside the BMP: two UTF-16 units

TEST(Unicode, TruncateUTF16) {
  EXPECT_EQ(truncateUTF16("abc", 3), "abc");
  EXPECT_EQ(truncateUTF16("abc", 2), "ab");
  EXPECT_EQ(truncateUTF16("abc", 0), "");
  EXPECT_EQ(truncateUTF16("abc", -1), "");
  EXPECT_EQ(truncateUTF16("a" + kGrin + "b", 2), "a");  // the pair is never split
  EXPECT_EQ(truncateUTF16("a" + kGrin + "b", 3), "a" + kGrin);
  EXPECT_EQ(utf16Length("a" + kGrin), 3u);
}

TEST(Unicode, TruncateUTF8KeepsWholeCharacters) {
  EXPECT_EQ(truncateUTF8(std::string(70, 'a'), 63), std::string(63, 'a'));
  std::string e;  // 22 three-byte characters: 66 bytes
  for (int i = 0; i < 22; ++i) e += "\xE2\x82\xAC";
  EXPECT_EQ(truncateUTF8(e, 63).size(), 63u);
  EXPECT_EQ(truncateUTF8(e, 62).size(), 60u);
  // "e" + combining acute is one character of three bytes: cut before it, not inside.
  EXPECT_EQ(truncateUTF8("ab"
                         "e\xCC\x81",
                         3),
            "ab");
  EXPECT_EQ(truncateUTF8("\xE2\x82\xAC", 2), "");
  EXPECT_EQ(truncateUTF8("short", 63), "short");
}

TEST(Unicode, ScalarBoundaryCut) {
  EXPECT_EQ(cutAtScalarBoundary("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(cutAtScalarBoundary("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(cutAtScalarBoundary("ab" + kGrin, 5), "ab");
  EXPECT_EQ(cutAtScalarBoundary("abc", 2), "ab");
}

TEST(Unicode, ClassesTrimAndLowercase) {
  EXPECT_EQ(trimSpacesAndTabs(" \t\xC2\xA0"
                              "a b\xE3\x80\x80"),
            "a b");
  EXPECT_EQ(trimSpacesAndTabs("\na\n"), "\na\n");  // line breaks are not blanks here
  EXPECT_EQ(trimSpacesTabsAndNewlines("\r\n a \xC2\x85"), "a");
  EXPECT_EQ(lowercased("ABC-\xC3\x89"), "abc-\xC3\xA9");
  EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");  // İ lower-cases to i + combining dot
  EXPECT_TRUE(isControl(0x85));
  EXPECT_FALSE(isControl(0xA0));
  EXPECT_EQ(repairUTF8("a\xFFz"), "a\xEF\xBF\xBDz");
}

// An ill-formed sequence becomes one U+FFFD per maximal subpart, as text decoders repair it.
TEST(Unicode, RepairReplacesEachMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\xE2\x82z", "a" + r + "z"},                 // a cut three-byte sequence
      {"a\xF0\x9F\x98", "a" + r},                    // a cut four-byte sequence at the end
      {"\xED\xA0\x80", r + r + r},                   // a surrogate: no valid prefix
      {"\xC0\x80", r + r},                           // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},           // above U+10FFFF
      {"\xE2\x82\xE2\x82\xAC", r + "\xE2\x82\xAC"},  // a cut sequence, then a whole one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repairUTF8(c.in), c.out);
    EXPECT_EQ(utf16Length(c.in), utf16Length(c.out));
  }
}

TEST(Unicode, PrefixCharacters) {
  EXPECT_EQ(prefixCharacters("abcdef", 3), "abc");
  EXPECT_EQ(prefixCharacters("ab", 3), "ab");
  EXPECT_EQ(prefixCharacters("e\xCC\x81"
                             "f",
                             1),
            "e\xCC\x81");
}

}  // namespace
}  // namespace pontiq::core
