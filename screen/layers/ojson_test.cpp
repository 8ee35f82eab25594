#include "screen/layers/ojson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tal::screen {
namespace {

TEST(OJSON, NumberRule) {
  struct Case {
    double value;
    const char* text;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case c : {Case{std::nan(""), "null"},
                       Case{inf, "null"},
                       Case{-inf, "null"},
                       Case{-0.0, "0"},
                       Case{42.0, "42"},
                       Case{-3.0, "-3"},
                       Case{123456.0, "123456"},
                       Case{0.1, "0.1"},
                       Case{1.5, "1.5"},
                       Case{-2.5, "-2.5"},
                       Case{0.01, "0.01"},
                       Case{1e15, "1000000000000000.0"},
                       Case{-1e15, "-1000000000000000.0"},
                       Case{999999999999999.0, "999999999999999"},
                       Case{1e-05, "1e-05"},
                       Case{0.0001, "0.0001"},
                       Case{2.5e+20, "2.5e+20"},
                       Case{1e300, "1e+300"},
                       Case{0.9, "0.9"},
                       Case{0.7, "0.7"},
                       Case{1234.5678, "1234.5678"},
                       Case{5e-324, "5e-324"}}) {
    EXPECT_EQ(OJSON::format(c.value), c.text) << c.value;
    EXPECT_EQ(OJSON::d(c.value).compact(), c.text);
  }
  EXPECT_EQ(OJSON::i(1).compact(), OJSON::d(1.0).compact());
  EXPECT_EQ(OJSON::i64(-9'223'372'036'854'775'807 - 1).compact(), "-9223372036854775808");
}

TEST(OJSON, StringEscapes) {
  struct Case {
    const char* text;
    const char* json;
  };
  const Case cases[] = {
      {"a\tb\nc", R"("a\tb\nc")"},
      {"\r\"\\", R"("\r\"\\")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\x1f\x08\x0c\x01", R"("\u001f\u0008\u000c\u0001")"},
      {"a/b \xC3\xA9t\xC3\xA9 \x7f \xE2\x80\x94 \xC2\xB7", "\"a/b \xC3\xA9t\xC3\xA9 \x7f \xE2\x80\x94 \xC2\xB7\""},
      {"bad \xFF byte \xC3", "\"bad \xEF\xBF\xBD byte \xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(OJSON::s(c.text).compact(), c.json);
  // Keys escape like values.
  EXPECT_EQ(OJSON::object({{"k\"1", OJSON::i(1)}}).compact(), R"({"k\"1":1})");
}

TEST(OJSON, AbsentValuesAndBooleans) {
  EXPECT_EQ(OJSON::s(std::nullopt).compact(), "null");
  EXPECT_EQ(OJSON::s(std::optional<std::string>{}).compact(), "null");
  EXPECT_EQ(OJSON::b(std::nullopt).compact(), "null");
  EXPECT_EQ(OJSON::b(false).compact(), "false");
  EXPECT_EQ(OJSON::b(true).compact(), "true");
  EXPECT_EQ(OJSON().compact(), "null");
}

TEST(OJSON, CompactAndPrettyForms) {
  const OJSON v = OJSON::object({{"z", OJSON::i(1)},
                                 {"a", OJSON::array({OJSON::s("x"), OJSON::d(0.5), OJSON::array({})})},
                                 {"nested", OJSON::object({{"k", OJSON::b(true)}, {"e", OJSON::object({})}})},
                                 {"empty", OJSON::array({})}});
  EXPECT_EQ(v.compact(), R"({"z":1,"a":["x",0.5,[]],"nested":{"k":true,"e":{}},"empty":[]})");
  EXPECT_EQ(v.pretty(), R"({
  "z": 1,
  "a": [
    "x",
    0.5,
    []
  ],
  "nested": {
    "k": true,
    "e": {}
  },
  "empty": []
})");
  EXPECT_EQ(OJSON::array({}).pretty(), "[]");
  EXPECT_EQ(OJSON::object({}).pretty(), "{}");
}

TEST(OJSON, LookupAndKeys) {
  const OJSON v = OJSON::object({{"a", OJSON::i(1)}, {"b", OJSON::i(2)}, {"a", OJSON::i(3)}});
  ASSERT_NE(v["a"], nullptr);
  EXPECT_EQ(*v["a"], OJSON::i(1));
  EXPECT_EQ(v["missing"], nullptr);
  EXPECT_EQ(v["A"], nullptr);
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(v.compact(), R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(OJSON::array({OJSON::i(1)})["a"], nullptr);
  EXPECT_TRUE(OJSON::s("text").keys().empty());
  EXPECT_NE(OJSON::i(1), OJSON::d(1.0));  // distinct cases, though written alike
}

}  // namespace
}  // namespace tal::screen
