#include "pontiq/core/host_state.h"

#include <gtest/gtest.h>

namespace pontiq::core {
namespace {

HostStateFields base() {
  return HostStateFields{};
}

TEST(HostStateFields, Table) {
  struct Case {
    std::string json;
    std::optional<HostStateFields> want;
  };
  const auto with = [](auto f) {
    HostStateFields h;
    f(h);
    return std::optional<HostStateFields>(h);
  };
  const Case cases[] = {
      {"[]", std::nullopt},
      {"\"x\"", std::nullopt},
      {"not json", std::nullopt},
      {"{}", base()},
      {R"({"state":"signed-in"})", with([](auto& h) { h.state = HostState::signedIn; })},
      {R"({"state":"SIGNED-IN"})", base()},
      {R"({"state":3})", base()},
      {R"({"mode":"shared"})", with([](auto& h) { h.mode = HostMode::shared; })},
      {R"({"mode":"SHARED"})", base()},
      {R"({"mode":"team"})", base()},
      {R"({"user_code":"ABCD-1234"})", with([](auto& h) { h.userCode = "ABCD-1234"; })},
      {R"({"user_code":"AB CD"})", base()},
      {R"({"user_code":""})", base()},
      {R"({"user_code":")" + std::string(33, 'A') + "\"}", base()},
      {R"({"expires_in_s":900})", with([](auto& h) { h.expiresInS = 900; })},
      {R"({"expires_in_s":5000})", with([](auto& h) { h.expiresInS = 3600; })},
      {R"({"expires_in_s":-3})", with([](auto& h) { h.expiresInS = 0; })},
      {R"({"expires_in_s":900.0})", with([](auto& h) { h.expiresInS = 900; })},
      {R"({"expires_in_s":12.5})", base()},
      {R"({"expires_in_s":"900"})", base()},
      {R"({"expires_in_s":true})", base()},
      {R"({"team_id":null})", with([](auto& h) { h.teamID = std::optional<std::string>(); })},
      {R"({"team_id":"t"})", with([](auto& h) { h.teamID = std::optional<std::string>("t"); })},
      {R"({"team_id":5})", base()},
      {R"({"user_id":")" + std::string(201, 'u') + "\"}", base()},
      {R"({"verification_uri":")" + std::string(512, 'v') + "\"}",
       with([](auto& h) { h.verificationURI = std::string(512, 'v'); })},
      {R"({"verification_uri":")" + std::string(513, 'v') + "\"}", base()},
      {R"({"teams":[]})", with([](auto& h) { h.teams = std::vector<HostTeam>{}; })},
      {R"({"teams":{}})", base()},
      {R"({"teams":[{"id":"a"},{"id":1,"name":"n"},{"id":")" + std::string(201, 'i') +
           R"(","name":"n"},{"id":"ok","name":")" + std::string(300, 'n') + R"("},7]})",
       with([](auto& h) {
         h.teams = std::vector<HostTeam>{{"ok", std::string(200, 'n')}};
       })},
      {R"({"reason":")" + std::string(100, 'r') + "\"}", with([](auto& h) { h.reason = std::string(64, 'r'); })},
      {R"({"reason":")" + std::string(63, 'r') + "\xF0\x9F\x98\x80\"}",
       with([](auto& h) { h.reason = std::string(63, 'r'); })},
      {R"({"unknown":1,"state":"pending"})", with([](auto& h) { h.state = HostState::pending; })},
  };
  for (const auto& c : cases) EXPECT_EQ(hostStateFields(c.json), c.want) << c.json;
}

TEST(HostStateFields, SizeGateAndTeamBound) {
  // Exactly 65,536 bytes: an object padded with white space.
  const std::string body = R"({"state":"none"})";
  const std::string exact = body + std::string(maxHostStateBytes - body.size(), ' ');
  ASSERT_EQ(exact.size(), maxHostStateBytes);
  EXPECT_TRUE(hostStateFields(exact));
  EXPECT_FALSE(hostStateFields(exact + " "));
  std::string teams = R"({"teams":[)";
  for (int i = 0; i < 150; ++i)
    teams += std::string(i ? "," : "") + R"({"id":"t)" + std::to_string(i) + R"(","name":"n"})";
  teams += "]}";
  const auto f = hostStateFields(teams);
  ASSERT_TRUE(f && f->teams);
  EXPECT_EQ(f->teams->size(), 100u);
  EXPECT_EQ(f->teams->back().id, "t99");
}

TEST(HostStateFields, DescriptionNeverShowsTheCode) {
  HostStateFields f;
  f.state = HostState::pending;
  f.userCode = "SECRET-1";
  f.teams = std::vector<HostTeam>{{"a", "b"}};
  EXPECT_EQ(describe(f), "HostStateFields(state=pending mode=team code=<redacted> teams=1)");
  EXPECT_EQ(describe(HostStateFields{}), "HostStateFields(state=unavailable mode=team code=none teams=0)");
}

}  // namespace
}  // namespace pontiq::core
