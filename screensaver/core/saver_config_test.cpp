#include "screensaver/core/saver_config.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tal::screensaver {
namespace {

using P = ConfigProblem;

std::string v1(const std::string& extra = "") {
  return R"({"version":1,"baseUrl":"https://canvas.example.com","teamId":"t1","sessionToken":"tok-SECRET")" + extra +
         "}";
}

TEST(SaverConfig, DecodesATeamDocument) {
  const auto c = SaverConfig::decode(v1(R"(,"rotation":"fast","audio":true,"group":"lobby")"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->origin.serialized(), "https://canvas.example.com");
  EXPECT_EQ(c->teamId, "t1");
  EXPECT_EQ(c->sessionToken, "tok-SECRET");
  EXPECT_EQ(c->rotation, Rotation::fast);
  EXPECT_TRUE(c->audio);
  EXPECT_EQ(c->group, "lobby");
  // Version 2 in team mode reads exactly like version 1; version 1 ignores mode.
  std::string v2 = v1(R"(,"rotation":"fast","audio":true,"group":"lobby","mode":"team")");
  v2.replace(v2.find("\"version\":1"), 11, "\"version\":2");
  EXPECT_EQ(SaverConfig::decode(v2), c);
  EXPECT_TRUE(SaverConfig::decode(v1(R"(,"mode":"demo")")));
}

TEST(SaverConfig, ProblemsInStepOrder) {
  const std::string t128(128, 'a'), t129(129, 'a'), tok4096(4096, 'x'), tok4097(4097, 'x');
  struct Case {
    std::string doc;
    std::optional<P> want;  // nothing: decodes
  };
  const Case cases[] = {
      {"", P::malformed()},
      {"[1]", P::malformed()},
      {"plain text", P::malformed()},
      {"{}", P::unsupportedVersion()},
      {R"({"version":null})", P::unsupportedVersion()},
      {R"({"version":0})", P::unsupportedVersion()},
      {R"({"version":3})", P::unsupportedVersion()},
      {R"({"version":-1})", P::unsupportedVersion()},
      {R"({"version":"1"})", P::malformed()},
      {R"({"version":18446744073709551615})", P::malformed()},
      {R"({"version":2,"mode":"Team"})", P::invalidField("mode")},
      {R"({"version":2,"mode":7})", P::invalidField("mode")},
      {R"({"version":2})", P::invalidField("mode")},
      {R"({"version":1,"baseUrl":""})", P::missingField("baseUrl")},
      {R"({"version":1,"baseUrl":5})", P::malformed()},
      {R"({"version":1,"baseUrl":"http://canvas.example.com"})", P::invalidField("baseUrl")},
      {R"({"version":1,"baseUrl":"https://canvas.example.com"})", P::missingField("teamId")},
      {R"({"version":1,"baseUrl":"https://c.example","teamId":")" + t128 + R"(","sessionToken":"x"})", std::nullopt},
      {R"({"version":1,"baseUrl":"https://c.example","teamId":")" + t129 + R"(","sessionToken":"x"})",
       P::invalidField("teamId")},
      {R"({"version":1,"baseUrl":"https://c.example","teamId":"a.b","sessionToken":"x"})", P::invalidField("teamId")},
      {R"({"version":1,"baseUrl":"https://c.example","teamId":"a b","sessionToken":"x"})", P::invalidField("teamId")},
      {R"({"version":1,"baseUrl":"https://c.example","teamId":"caf\u00e9","sessionToken":"x"})",
       P::invalidField("teamId")},
      {R"({"version":1,"baseUrl":"https://c.example","teamId":"t"})", P::missingField("sessionToken")},
      {R"({"version":1,"baseUrl":"https://c.example","teamId":"t","sessionToken":""})",
       P::missingField("sessionToken")},
      {R"({"version":1,"baseUrl":"https://c.example","teamId":"t","sessionToken":")" + tok4096 + R"("})", std::nullopt},
      {R"({"version":1,"baseUrl":"https://c.example","teamId":"t","sessionToken":")" + tok4097 + R"("})",
       P::invalidField("sessionToken")},
      {R"({"version":1,"baseUrl":"https://c.example","teamId":"t","sessionToken":"a b"})",
       P::invalidField("sessionToken")},
      {R"({"version":1,"baseUrl":"https://c.example","teamId":"t","sessionToken":"a\tb"})",
       P::invalidField("sessionToken")},
      {R"({"version":1,"baseUrl":"https://c.example","teamId":"t","sessionToken":"\u00e9"})",
       P::invalidField("sessionToken")},
      {v1(R"(,"rotation":3)"), P::malformed()},
      {v1(R"(,"audio":"yes")"), P::malformed()},
      {v1(R"(,"group":false)"), P::malformed()},
  };
  for (const auto& c : cases) {
    const auto got = SaverConfig::decode(c.doc);
    if (c.want) {
      ASSERT_FALSE(got) << c.doc.substr(0, 120);
      EXPECT_EQ(got.error(), *c.want) << c.doc.substr(0, 120);
    } else {
      EXPECT_TRUE(got) << c.doc.substr(0, 120) << " -> " << got.error();
    }
  }
}

TEST(SaverConfig, OptionalFieldsFallBackWithoutAProblem) {
  struct Case {
    std::string extra;
    Rotation rotation;
    std::optional<std::string> group;
    bool audio;
  };
  const std::string g64(64, 'g'), g65(65, 'g');
  const Case cases[] = {
      {"", Rotation::medium, std::nullopt, false},
      {R"(,"rotation":"FAST")", Rotation::medium, std::nullopt, false},
      {R"(,"rotation":"")", Rotation::medium, std::nullopt, false},
      {R"(,"rotation":"slow","rotation2":1)", Rotation::slow, std::nullopt, false},
      {R"(,"group":"")", Rotation::medium, std::nullopt, false},
      {R"(,"group":"a b")", Rotation::medium, std::nullopt, false},
      {R"(,"group":")" + g65 + "\"", Rotation::medium, std::nullopt, false},
      {R"(,"group":")" + g64 + "\"", Rotation::medium, g64, false},
      {R"(,"audio":null,"group":null)", Rotation::medium, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto got = SaverConfig::decode(v1(c.extra));
    ASSERT_TRUE(got) << c.extra;
    EXPECT_EQ(got->rotation, c.rotation) << c.extra;
    EXPECT_EQ(got->group, c.group) << c.extra;
    EXPECT_EQ(got->audio, c.audio) << c.extra;
  }
}

TEST(SaverConfig, DemoAndDeclaredOriginProbes) {
  EXPECT_TRUE(SaverConfig::asksForDemo(R"({"version":2,"mode":"Team"})"));
  EXPECT_TRUE(SaverConfig::asksForDemo(R"({"version":2,"mode":1})"));
  EXPECT_TRUE(SaverConfig::asksForDemo(R"({"version":2})"));
  EXPECT_FALSE(SaverConfig::asksForDemo(R"({"version":2,"mode":"team"})"));
  EXPECT_FALSE(SaverConfig::asksForDemo(R"({"version":1,"mode":"demo"})"));
  EXPECT_FALSE(SaverConfig::asksForDemo("not json"));

  EXPECT_EQ(SaverConfig::declaredOrigin(R"({"version":1,"baseUrl":"https://canvas.example.com"})"),
            Origin::parse("https://canvas.example.com"));
  EXPECT_FALSE(SaverConfig::declaredOrigin(R"({"baseUrl":7})"));
  EXPECT_FALSE(SaverConfig::declaredOrigin(R"({"version":2,"baseUrl":"http://evil.example"})"));
}

TEST(SaverConfig, TextFormsNeverHoldTheToken) {
  const auto c = SaverConfig::decode(v1(R"(,"rotation":"slow")"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->description(),
            "SaverConfig(origin: https://canvas.example.com, teamId: t1, rotation: slow, audio: false, group: none, "
            "sessionToken: <redacted>)");
  EXPECT_EQ(c->debugDescription(), c->description());
  std::ostringstream os;
  os << *c;
  EXPECT_EQ(os.str().find("SECRET"), std::string::npos);
  EXPECT_EQ(::testing::PrintToString(*c).find("SECRET"), std::string::npos);
  // A result holding a short token (kept inside the string object) prints without its bytes.
  const auto shortToken = SaverConfig::decode(
      R"({"version":1,"baseUrl":"https://c.example","teamId":"t","sessionToken":"ABCDEFGHIJKLMNO"})");
  EXPECT_EQ(::testing::PrintToString(shortToken),
            "SaverConfig(origin: https://c.example, teamId: t, rotation: medium, audio: false, group: none, "
            "sessionToken: <redacted>)");
  EXPECT_EQ(::testing::PrintToString(SaverConfig::decode("{}")), "unsupported-version");
  const auto mirror = c->mirror();
  ASSERT_EQ(mirror.size(), 6u);
  EXPECT_EQ(mirror.back(), (std::pair<std::string, std::string>{"sessionToken", "<redacted>"}));
  for (const auto& [k, v] : mirror) EXPECT_EQ(v.find("SECRET"), std::string::npos) << k;
}

TEST(ConfigProblem, LogLabels) {
  EXPECT_EQ(P::missingField("teamId").logLabel(), "missing-teamId");
  EXPECT_EQ(P::invalidField("baseUrl").logLabel(), "invalid-baseUrl");
  EXPECT_EQ(P::missing().logLabel(), "missing");
  EXPECT_EQ(P::unreadable().logLabel(), "unreadable");
  EXPECT_EQ(P::malformed().logLabel(), "malformed");
  EXPECT_EQ(P::unsupportedVersion().logLabel(), "unsupported-version");
}

}  // namespace
}  // namespace tal::screensaver
