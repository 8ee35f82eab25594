#include "base/json_string.h"

#include <gtest/gtest.h>

namespace tal::base {
namespace {

TEST(JsonString, EscapesExactlyWhatJsonRequires) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"plain / text", R"("plain / text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x80\xA8", "\"caf\xC3\xA9 \xE2\x80\xA8\""},
  };
  for (const auto& c : kCases) {
    std::string out = "x";
    appendJsonString(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.out)) << c.in;
  }
}

}  // namespace
}  // namespace tal::base
