#include "pontiq/app/log_safe.h"

#include <gtest/gtest.h>

namespace pontiq::app {
namespace {

TEST(LogSafe, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"a b\tc", "a_b_c"},
      {"line\nbreak\x7f", "line_break_"},
      {std::string(100, 'x'), std::string(64, 'x')},
      // Characters, not bytes: 70 two-scalar characters (e + combining acute) keep 64 whole.
      {[] {
         std::string s;
         for (int i = 0; i < 70; ++i) s += "e\xCC\x81";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 64; ++i) s += "e\xCC\x81";
         return s;
       }()},
      {"caf\xC3\xA9 \xC2\x85", "caf\xC3\xA9__"},
  };
  for (const auto& c : cases) EXPECT_EQ(logSafe(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pontiq::app
