#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "protocol/client/pairing.h"
#include "protocol/client/testing/test_box.h"
#include "protocol/core/pake.h"
#include "protocol/session/signal.h"

namespace talpontiq::client::http {
namespace {

using core::messages::Role;
using core::messages::Scope;
using testing::Reply;
using testing::TestBox;

const Options kQuick = testing::quick_options();

ClientKey test_key() {
  return testing::client_key(3);
}

std::vector<uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A paired client of a test box.
struct Linked {
  explicit Linked(TestBox::Config config = {}) : box(std::move(config)) {
    auto g = request_grant_with_roles(box.base_url(), box.pin(), box.authority(), "482913", key,
                                      std::vector<Scope>{Scope::Camera, Scope::Mic}, kQuick);
    EXPECT_TRUE(g.has_value()) << describe(g.error());
    if (g) grant = *g;
  }
  TestBox box;
  ClientKey key = test_key();
  Grant grant;
};

std::string hex(std::span<const uint8_t> b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{:02x}", x);
  return out;
}

// python3-cryptography's verdict on each request the box received.
std::vector<std::string> python_verdicts(const std::vector<TestBox::SignedRequest>& requests) {
  const std::string path = ::testing::TempDir() + "tal-es256-" + std::to_string(getpid()) + ".txt";
  {
    std::ofstream f(path);
    for (const auto& r : requests)
      f << hex(r.client_pub) << ' ' << hex(r.signed_bytes) << ' ' << hex(r.signature) << '\n';
  }
  const std::string cmd =
      "timeout 60 /usr/bin/python3 " TAL_TEST_SOURCE_DIR "/interop/verify_es256.py < " + path + " 2>&1";
  std::vector<std::string> out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char line[256];
    while (fgets(line, sizeof line, p)) out.emplace_back(std::string(line).substr(0, std::string(line).find('\n')));
    pclose(p);
  }
  std::remove(path.c_str());
  return out;
}

TEST(RoomRequests, SignedBytesAreExactAndVerifyIndependently) {
  Linked link;
  const auto& g = link.grant.grant;
  const std::vector<uint8_t> ts258{0, 0, 0, 0, 0, 0, 1, 2};
  const std::vector<uint8_t> offer1{0, 0, 0, 0, 0, 0, 0, 1};

  ASSERT_TRUE(decline_room(link.box.base_url(), link.box.pin(), link.grant, link.key, 1, 258, kQuick).has_value());
  auto accepted = accept_room(link.box.base_url(), link.box.pin(), link.box.authority(), link.grant, link.key, 1,
                              std::vector<Scope>{Scope::Camera, Scope::Mic}, 258, kQuick);
  ASSERT_TRUE(accepted.has_value()) << describe(accepted.error());
  auto renewed = renew_grant(link.box.base_url(), link.box.pin(), link.grant, link.key, 258, kQuick);
  ASSERT_TRUE(renewed.has_value()) << describe(renewed.error());

  const auto got = link.box.signed_requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].signed_bytes, cat({bytes("talpontiq/room/decline/v01"), g, ts258, offer1}));
  EXPECT_EQ(got[1].signed_bytes, cat({bytes("talpontiq/room/accept/v01"),
                                      g,
                                      ts258,
                                      offer1,
                                      {0, 0, 0, 6},
                                      bytes("camera"),
                                      {0, 0, 0, 3},
                                      bytes("mic")}));
  EXPECT_EQ(got[2].signed_bytes, cat({bytes("talpontiq/renew/v01"), g, ts258}));
  // Our own builder gives the same bytes the box rebuilt from the body.
  const std::vector<std::string> words{"camera", "mic"};
  EXPECT_EQ(answer_message(core::pake::kRoomAcceptLabel, g, 258, 1, words), got[1].signed_bytes);
  EXPECT_EQ(answer_message(core::pake::kRoomDeclineLabel, g, 258, 1, {}), got[0].signed_bytes);

  // Bodies: keys in order, the signature as 86 characters.
  const auto grant_text = session::signal::encode(g);
  for (const auto& r : got) {
    EXPECT_TRUE(r.verified) << r.path;
    const auto body = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(body["signature"].get<std::string>().size(), 86u);
  }
  const std::string sig0 = nlohmann::json::parse(got[0].body)["signature"];
  EXPECT_EQ(got[0].body, "{\"grant\":\"" + grant_text + "\",\"ts\":258,\"signature\":\"" + sig0 + "\",\"offer\":1}");
  const std::string sig1 = nlohmann::json::parse(got[1].body)["signature"];
  EXPECT_EQ(got[1].body, "{\"grant\":\"" + grant_text + "\",\"ts\":258,\"signature\":\"" + sig1 +
                             "\",\"offer\":1,\"scopes\":[\"camera\",\"mic\"]}");
  const std::string sig2 = nlohmann::json::parse(got[2].body)["signature"];
  EXPECT_EQ(got[2].body, "{\"grant\":\"" + grant_text + "\",\"ts\":258,\"signature\":\"" + sig2 + "\"}");

  const auto verdicts = python_verdicts(got);
  if (verdicts.empty()) GTEST_SKIP() << "python3-cryptography did not run";
  EXPECT_EQ(verdicts, (std::vector<std::string>{"ok", "ok", "ok"}));
}

TEST(RoomRequests, SwappedScopesChangeBytesAndBodyAlike) {
  Linked link;
  for (auto scopes : {std::vector<Scope>{Scope::Camera, Scope::Mic}, std::vector<Scope>{Scope::Mic, Scope::Camera}}) {
    ASSERT_TRUE(accept_room(link.box.base_url(), link.box.pin(), link.box.authority(), link.grant, link.key, 7, scopes,
                            99, kQuick)
                    .has_value());
  }
  const auto got = link.box.signed_requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].signed_bytes, got[1].signed_bytes);
  EXPECT_EQ(nlohmann::json::parse(got[0].body)["scopes"], nlohmann::json({"camera", "mic"}));
  EXPECT_EQ(nlohmann::json::parse(got[1].body)["scopes"], nlohmann::json({"mic", "camera"}));
  EXPECT_TRUE(got[0].verified && got[1].verified);
}

TEST(RoomRequests, NothingIsSentWithoutAScopeRuleOrASignature) {
  Linked link;
  const size_t before = link.box.server().connections();
  int asked = 0;
  const ClientKey declining(ClientKey::External{
      link.key.public_key(), std::make_shared<const ClientKey::Signer>([&](std::span<const uint8_t>) {
        ++asked;
        return std::optional<Signature64>();
      })});
  auto speaker = accept_room(link.box.base_url(), link.box.pin(), link.box.authority(), link.grant, declining, 1,
                             std::vector<Scope>{Scope::Speaker}, 1, kQuick);
  EXPECT_EQ(describe(speaker.error()), "invalid scopes: speaker needs mic");
  EXPECT_EQ(asked, 0);
  const std::string would_not = "key: the client key would not sign";
  EXPECT_EQ(describe(accept_room(link.box.base_url(), link.box.pin(), link.box.authority(), link.grant, declining, 1,
                                 std::vector<Scope>{Scope::Mic}, 1, kQuick)
                         .error()),
            would_not);
  EXPECT_EQ(describe(decline_room(link.box.base_url(), link.box.pin(), link.grant, declining, 1, 1, kQuick).error()),
            would_not);
  EXPECT_EQ(describe(renew_grant(link.box.base_url(), link.box.pin(), link.grant, declining, 1, kQuick).error()),
            would_not);
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(link.box.server().connections(), before);
}

TEST(RoomRequests, AcceptNeedsAnOwnersGrant) {
  Linked link;
  link.box.set_accept_role(Role::Companion);
  auto taken = accept_room(link.box.base_url(), link.box.pin(), link.box.authority(), link.grant, link.key, 1,
                           std::vector<Scope>{Scope::Mic}, 1, kQuick);
  EXPECT_EQ(describe(taken.error()), "unexpected response: the room was taken but the grant is not an owner's");
  link.box.set_accept_role(std::nullopt);
  auto owner = accept_room(link.box.base_url(), link.box.pin(), link.box.authority(), link.grant, link.key, 1,
                           std::vector<Scope>{Scope::Mic, Scope::Camera}, 1, kQuick);
  ASSERT_TRUE(owner.has_value()) << describe(owner.error());
  EXPECT_EQ(owner->role, Role::Owner);
  EXPECT_EQ(owner->scopes, (std::vector<Scope>{Scope::Camera, Scope::Mic}));
}

TEST(RoomRequests, DeclineAnswers) {
  struct Case {
    std::string body;
    std::string error;  // "" : declined
  };
  const Case cases[] = {
      {"{\"declined\":false}", "unexpected response: the box did not say it declined"},
      {"{\"declined\":true,\"offer\":1}", ""},
      {"{}", "unexpected response: unreadable JSON"},
      {"{\"declined\":\"true\"}", "unexpected response: unreadable JSON"},
  };
  Linked link;
  for (const auto& c : cases) {
    link.box.server().script(Reply::http(200, c.body));
    auto got = decline_room(link.box.base_url(), link.box.pin(), link.grant, link.key, 1, 5, kQuick);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.body;
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(describe(got.error()), c.error) << c.body;
    }
  }
}

TEST(RoomRequests, RenewalKeepsTheRoleAndReadsTheNewGrant) {
  Linked link({.pairing_role = Role::Companion});
  ASSERT_EQ(link.grant.role, Role::Companion);
  // The box answers with an owner's grant: the holder stays a companion.
  const uint64_t exp = link.grant.expires_at + 100;
  const auto owner_grant =
      link.box.issue(link.key.public_key(), core::messages::ScopeSet{Scope::Mic}, Role::Owner, "hold-7", exp);
  nlohmann::json answer = {
      {"grant", session::signal::encode(owner_grant)}, {"hold_id", "hold-7"}, {"scopes", {"mic"}}, {"expires_at", exp}};
  link.box.server().script(Reply::http(200, answer.dump()));
  auto renewed = renew_grant(link.box.base_url(), link.box.pin(), link.grant, link.key, 0, kQuick);
  ASSERT_TRUE(renewed.has_value()) << describe(renewed.error());
  EXPECT_EQ(renewed->role, Role::Companion);
  EXPECT_EQ(renewed->hold_id, "hold-7");
  EXPECT_EQ(renewed->expires_at, exp);
  EXPECT_EQ(renewed->grant, owner_grant);
  // A clock before 1970 gives ts 0.
  EXPECT_EQ(unix_seconds(-1), 0u);
  EXPECT_EQ(unix_seconds(1'500'000'000'999'999'999), 1'500'000'000u);
  EXPECT_NE(link.box.server().requests().back().body.find("\"ts\":0,"), std::string::npos);

  // A new grant that does not read is the unexpected kind "grant".
  answer["grant"] = session::signal::encode(bytes("not a grant"));
  link.box.server().script(Reply::http(200, answer.dump()));
  auto unreadable = renew_grant(link.box.base_url(), link.box.pin(), link.grant, link.key, 1, kQuick);
  EXPECT_EQ(describe(unreadable.error()), "unexpected response: grant");
}


// Whatever a client sends, the test box answers with an error body and keeps serving.
TEST(TestBoxAnswers, BadRequestsGetAnErrorBodyAndTheBoxKeepsServing) {
  TestBox box;
  const struct {
    const char* method;
    const char* path;
    std::optional<std::string_view> body;
    uint16_t status;
  } cases[] = {
      {"POST", "/api/pontiq/grant/start", "not json", 400},
      {"POST", "/api/pontiq/grant/start", R"({"client_public_key":5})", 400},
      {"POST", "/api/pontiq/grant/start", R"({"client_public_key":"!!","scopes":[],"messages":[]})", 400},
      {"POST", "/api/pontiq/grant/start", R"({"client_public_key":"AAAA","scopes":[],"messages":[]})", 400},
      {"POST", "/api/pontiq/grant/start", "[]", 400},
      {"POST", "/api/pontiq/grant", "{}", 400},
      {"POST", "/api/pontiq/grant", R"({"session":"nope","confirm":["x"]})", 404},  // no such pairing
      {"POST", "/api/pontiq/accept-room", R"({"grant":1})", 400},
      {"POST", "/api/pontiq/renew", R"({"grant":"AAAA","ts":"soon","signature":"AAAA"})", 400},
      {"POST", "/api/pontiq/decline-room", "", 400},
      {"POST", "/api/pontiq/nothing", "{}", 404},
      {"PUT", "/api/pontiq/grant", "{}", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + std::string(c.body.value_or("")));
    const auto answer = send(box.base_url(), box.pin(), c.method, c.path, c.body, kQuick);
    ASSERT_TRUE(answer.has_value()) << describe(answer.error());
    EXPECT_EQ(answer->status, c.status);
    const auto body = nlohmann::json::parse(answer->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error") && body["error"].is_string()) << answer->body;
  }
  const auto info = fetch_info(box.base_url(), box.pin(), kQuick);
  ASSERT_TRUE(info.has_value()) << describe(info.error());
}

}  // namespace
}  // namespace talpontiq::client::http
