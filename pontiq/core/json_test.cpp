#include "pontiq/core/json.h"

#include <gtest/gtest.h>

namespace pontiq::core {
namespace {

TEST(Json, ReadsAndWritesCompactSorted) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nothing: refused
  };
  const Case cases[] = {
      {R"( {"b":1, "a":[true,false,null,"x/y"]} )", R"({"a":[true,false,null,"x/y"],"b":1})"},
      {R"({"n":-9223372036854775808,"u":18446744073709551615})",
       R"({"n":-9223372036854775808,"u":18446744073709551615})"},
      {"5.0", "5"},
      {"2.5e-3", "0.0025"},
      {"-0", "0"},
      {R"("caf\u00e9 \ud83d\ude00 \n")", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \\n\""},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {"", std::nullopt},
      {"{", std::nullopt},
      {"[1,]", std::nullopt},
      {"{} x", std::nullopt},
      {"1e400", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {"\"\xFF\"", std::nullopt},
      {"'a'", std::nullopt},
      {"NaN", std::nullopt},
      // The reader stops at a NUL byte; the text does not.
      {std::string("{}\0x", 4), std::nullopt},
      {std::string("{}\0", 3), std::nullopt},
      {std::string("[1,\0 2]", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto v = parseJson(c.in);
    if (!c.out) {
      EXPECT_FALSE(v) << c.in;
      continue;
    }
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(serializeJson(*v), c.out) << c.in;
  }
}

TEST(Json, NestingIsBounded) {
  const auto nest = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parseJson(nest(kMaxJsonDepth)));
  EXPECT_FALSE(parseJson(nest(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parseJson(nest(100'000)));
}

TEST(Json, StrictValueReaders) {
  const auto b = [](const char* t) {
    const auto v = parseJson(t);
    return jsonBool(&*v);
  };
  const auto i = [](const char* t) {
    const auto v = parseJson(t);
    return jsonInteger(&*v);
  };
  EXPECT_EQ(b("true"), true);
  EXPECT_EQ(b("false"), false);
  EXPECT_FALSE(b("1"));
  EXPECT_FALSE(b("0"));
  EXPECT_FALSE(b("\"true\""));
  EXPECT_FALSE(b("null"));
  EXPECT_FALSE(jsonBool(nullptr));
  EXPECT_EQ(i("5"), 5);
  EXPECT_EQ(i("5.0"), 5);
  EXPECT_EQ(i("-7"), -7);
  EXPECT_FALSE(i("5.5"));
  EXPECT_FALSE(i("true"));
  EXPECT_FALSE(i("\"5\""));
  EXPECT_EQ(i("9007199254740991"), kMaxSafeInteger);
  EXPECT_EQ(i("-9007199254740991"), -kMaxSafeInteger);
  EXPECT_FALSE(i("9007199254740992"));
  EXPECT_FALSE(i("18446744073709551615"));
  EXPECT_FALSE(i("1e300"));
  EXPECT_FALSE(jsonInteger(nullptr));
}

TEST(Json, WriterRefusesIllFormedText) {
  EXPECT_FALSE(serializeJson(Json(std::string("a\xC3"))));
  EXPECT_FALSE(serializeJson(Json(Json::Object{{"\xFF", 1}})));
  EXPECT_EQ(serializeJson(Json(std::string("\x1f\"\\"))), "\"\\u001f\\\"\\\\\"");
}

}  // namespace
}  // namespace pontiq::core
