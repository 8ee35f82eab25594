#include "protocol/client/pairing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

ClientKey test_key(uint8_t base = 1) {
  return testing::client_key(base);
}

std::string b64(std::span<const uint8_t> b) {
  return session::signal::encode(b);
}

struct Recorder {
  std::shared_ptr<session::diag::RecordingSink> sink = std::make_shared<session::diag::RecordingSink>();
  Options options() const {
    Options o = kQuick;
    o.diag = Diag(sink);
    return o;
  }
};

TEST(Pairing, FullPairingOverHttpsAndHttpWithEveryRoleForm) {
  struct Case {
    bool roles;
    std::optional<Role> box_role;
    Role want;
  };
  const Case cases[] = {
      {false, Role::Companion, Role::Owner},  // without roles the box writes no role: owner
      {true, Role::Owner, Role::Owner},
      {true, Role::Companion, Role::Companion},
      {true, std::nullopt, Role::Owner},
  };
  const std::vector<Scope> scopes{Scope::Camera, Scope::Mic, Scope::Speaker};
  for (bool tls : {true, false}) {
    for (const auto& c : cases) {
      TestBox box({.tls = tls, .pairing_role = c.box_role});
      const auto key = test_key();
      auto grant =
          c.roles ? request_grant_with_roles(box.base_url(), box.pin(), box.authority(), "482913", key, scopes, kQuick)
                  : request_grant_for(box.base_url(), box.pin(), box.authority(), "482913", key, scopes, kQuick);
      ASSERT_TRUE(grant.has_value()) << tls << " " << describe(grant.error());
      EXPECT_EQ(grant->role, c.want);
      EXPECT_EQ(grant->hold_id, "hold-1");
      EXPECT_EQ(grant->scopes, scopes);
      EXPECT_GT(grant->expires_at, 0u);
      EXPECT_EQ(*signed_role(box.authority(), key, grant->grant), c.want);
    }
  }
  // request_grant reads the box info itself.
  TestBox box;
  auto grant = request_grant(box.base_url(), box.pin(), "482913", test_key(), scopes, kQuick);
  ASSERT_TRUE(grant.has_value()) << describe(grant.error());
  EXPECT_EQ(box.server().requests().at(0).target, "/api/pontiq/info");
}

TEST(Pairing, WrongCodeIsRefusedByTheBox) {
  TestBox box;
  auto grant = request_grant_for(box.base_url(), box.pin(), box.authority(), "000000", test_key(), {}, kQuick);
  ASSERT_FALSE(grant.has_value());
  EXPECT_EQ(grant.error().kind, Error::Kind::Refused);
  EXPECT_EQ(grant.error().status, 403);
  EXPECT_EQ(grant.error().text, "wrong code");
}

TEST(Pairing, RequestBodiesAreExact) {
  for (bool roles : {false, true}) {
    TestBox box;
    const std::vector<Scope> scopes{Scope::Mic, Scope::Camera, Scope::Mic};
    auto grant =
        exchange_grant(box.base_url(), box.pin(), box.authority(), "482913", test_key(), scopes, roles, kQuick);
    ASSERT_TRUE(grant.has_value()) << describe(grant.error());
    const auto requests = box.server().requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto start = nlohmann::ordered_json::parse(requests[0].body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : start.items()) keys.push_back(k);
    std::vector<std::string> want{"client_public_key", "scopes", "messages"};
    if (roles) want.push_back("roles");
    EXPECT_EQ(keys, want);
    if (roles) {
      EXPECT_EQ(start["roles"], true);
    }
    EXPECT_EQ(start["client_public_key"].get<std::string>(), b64(test_key().public_key()));
    EXPECT_EQ(start["client_public_key"].get<std::string>().size(), 87u);
    EXPECT_EQ(start["scopes"], nlohmann::json({"mic", "camera", "mic"}));
    ASSERT_EQ(start["messages"].size(), 2u);
    for (const auto& m : start["messages"]) EXPECT_EQ(m.get<std::string>().size(), 44u);
    EXPECT_EQ(requests[0].body.find('='), std::string::npos);
    EXPECT_EQ(requests[0].body.find(' '), std::string::npos);

    const auto finish = nlohmann::ordered_json::parse(requests[1].body);
    EXPECT_EQ(finish.begin().key(), "session");
    EXPECT_EQ(finish.size(), 2u);
    for (const auto& c : finish["confirm"]) EXPECT_EQ(c.get<std::string>().size(), 43u);
    EXPECT_EQ(requests[1].body.find('='), std::string::npos);
    EXPECT_NE(requests[1].head.find("Content-Type: application/json"), std::string::npos);
  }
}

// A valid box message (SPAKE2 side B) without a box behind it.
std::string some_box_message() {
  core::pake::Key32 scalar{};
  scalar[0] = 9;
  auto state = core::pake::spake2::start(core::pake::spake2::Side::B, core::cbor::as_bytes("1"),
                                         core::cbor::as_bytes("a"), core::cbor::as_bytes("b"), scalar);
  return b64(state.message());
}

TEST(Pairing, ScriptedAnswers) {
  const std::string m = some_box_message();
  const std::string m32 = b64(std::vector<uint8_t>(32, 1));
  const std::string s16 = b64(std::vector<uint8_t>(16, 2));
  const auto start = [](std::string session, std::vector<std::string> messages) {
    nlohmann::json j = {{"session", session}, {"messages", messages}};
    return Reply::http(200, j.dump());
  };
  const std::string a_grant = "\"grant\":\"AAAA\",\"hold_id\":\"h\",\"scopes\":[],\"expires_at\":1";
  struct Case {
    std::string name;
    std::vector<Scope> scopes;
    std::vector<Reply> replies;
    std::string error;
    bool event = false;
  };
  const std::vector<Case> cases = {
      {"speaker alone", {Scope::Speaker}, {}, "invalid scopes: speaker needs mic"},
      {"camera and speaker", {Scope::Camera, Scope::Speaker}, {}, "invalid scopes: speaker needs mic"},
      {"session of 15 bytes",
       {},
       {start(b64(std::vector<uint8_t>(15, 2)), {m, m})},
       "unexpected response: PAKE session is not 16 bytes"},
      {"session of 17 bytes",
       {},
       {start(b64(std::vector<uint8_t>(17, 2)), {m, m})},
       "unexpected response: PAKE session is not 16 bytes"},
      {"padded session", {}, {start(s16 + "==", {m, m})}, "unexpected response: PAKE session"},
      {"a 32-byte message", {}, {start(s16, {m32, m})}, "unexpected response: PAKE message is not 33 bytes"},
      {"message not base64url", {}, {start(s16, {m, "**"})}, "unexpected response: PAKE message"},
      {"no message", {}, {start(s16, {})}, "wrong box", true},
      {"three messages", {}, {start(s16, {m, m, m})}, "wrong box", true},
      {"slot 1 after one message",
       {},
       {start(s16, {m}),
        Reply::http(200, "{\"confirm\":\"" + b64(std::vector<uint8_t>(32, 0)) + "\",\"slot\":1," + a_grant + "}")},
       "wrong box",
       true},
      {"slot -1",
       {},
       {start(s16, {m}), Reply::http(200, "{\"confirm\":\"AAAA\",\"slot\":-1," + a_grant + "}")},
       "unexpected response: unreadable JSON"},
      {"slot 0.5",
       {},
       {start(s16, {m}), Reply::http(200, "{\"confirm\":\"AAAA\",\"slot\":0.5," + a_grant + "}")},
       "unexpected response: unreadable JSON"},
      {"proof not base64url",
       {},
       {start(s16, {m}), Reply::http(200, "{\"confirm\":\"A=\",\"slot\":0," + a_grant + "}")},
       "unexpected response: PAKE confirmation"},
      {"403", {}, {Reply::http(403, "{\"error\":\"busy\"}")}, "the box refused: busy (HTTP 403)"},
      {"201 with a grant body", {}, {Reply::http(201, "{" + a_grant + "}")}, "the box refused: unknown (HTTP 201)"},
      {"start unreadable", {}, {Reply::http(200, "{\"session\":1}")}, "unexpected response: unreadable JSON"},
  };
  for (const auto& c : cases) {
    TestBox box;
    for (const auto& r : c.replies) box.server().script(r);
    Recorder rec;
    auto grant =
        request_grant_for(box.base_url(), box.pin(), box.authority(), "482913", test_key(), c.scopes, rec.options());
    ASSERT_FALSE(grant.has_value()) << c.name;
    if (c.error == "wrong box") {
      EXPECT_EQ(grant.error().kind, Error::Kind::WrongBox) << c.name;
      EXPECT_TRUE(grant.error().fingerprint == AuthorityFingerprint::of(box.authority().key)) << c.name;
    } else {
      EXPECT_EQ(describe(grant.error()), c.error) << c.name;
    }
    const auto events = rec.sink->named("pontiq.authority_refused");
    EXPECT_EQ(events.size(), c.event ? 1u : 0u) << c.name;
    if (c.event) {
      EXPECT_EQ(*events[0].field("reason"), "box-did-not-prove-the-code");
    }
    if (c.replies.empty()) {
      EXPECT_EQ(box.server().connections(), 0u) << c.name;
    }
  }
}

TEST(Pairing, GrantsThatAreNotForThisClientOrNotTheAuthoritys) {
  const core::keys::CloudSigner other_kid("another-authority", std::array<uint8_t, 32>{7, 8, 9});
  const auto other_client = test_key(99).public_key();
  struct Case {
    std::string name;
    std::function<std::vector<uint8_t>(core::messages::HoldGrant&)> sign;
  };
  std::unique_ptr<TestBox> holder;
  const Case cases[] = {
      {"another client key",
       [&](core::messages::HoldGrant& g) {
         g.client_fp = core::keys::Fingerprint::of(other_client).bytes();
         return holder->signer().sign_grant(g);
       }},
      {"another key id", [&](core::messages::HoldGrant& g) { return other_kid.sign_grant(g); }},
  };
  for (const auto& c : cases) {
    holder = std::make_unique<TestBox>(TestBox::Config{.sign_pairing_grant = c.sign});
    auto grant =
        request_grant_for(holder->base_url(), holder->pin(), holder->authority(), "482913", test_key(), {}, kQuick);
    ASSERT_FALSE(grant.has_value()) << c.name;
    EXPECT_EQ(describe(grant.error()), "unexpected response: the grant is not the authority's, for this key");
  }
}

TEST(Pairing, AnswerFieldsComeFromTheSignedGrant) {
  struct Case {
    std::string name;
    std::function<std::string(std::string)> rewrite;
    std::vector<std::string> differ;  // "" : unreadable
  };
  const auto replace = [](std::string from, std::string to) {
    return [from, to](std::string raw) {
      const size_t at = raw.find(from);
      return at == std::string::npos ? raw : raw.replace(at, from.size(), to);
    };
  };
  const Case cases[] = {
      {"as issued", [](std::string raw) { return raw; }, {}},
      {"unknown keys", replace("{\"confirm\"", "{\"box_version\":[1,{}],\"confirm\""), {}},
      {"scopes camera, video and mic",
       replace("\"scopes\":[\"camera\",\"mic\"]", "\"scopes\":[\"camera\",\"video\",\"mic\"]"),
       {"scopes"}},
      {"another hold and expiry",
       replace("\"hold_id\":\"hold-1\"", "\"hold_id\":\"hold-9\",\"expires_at\":5,\"x\":0"),
       {}},  // expires_at twice: unreadable
      {"another hold", replace("\"hold_id\":\"hold-1\"", "\"hold_id\":\"hold-9\""), {"hold_id"}},
      {"grant twice", replace("{\"confirm\"", "{\"grant\":\"AAAA\",\"confirm\""), {}},
  };
  for (const auto& c : cases) {
    TestBox box({.finish_answer = c.rewrite});
    Recorder rec;
    auto grant = request_grant_for(box.base_url(), box.pin(), box.authority(), "482913", test_key(),
                                   std::vector<Scope>{Scope::Camera, Scope::Mic}, rec.options());
    const bool unreadable = c.name == "grant twice" || c.name == "another hold and expiry";
    if (unreadable) {
      ASSERT_FALSE(grant.has_value()) << c.name;
      EXPECT_EQ(describe(grant.error()), "unexpected response: unreadable JSON") << c.name;
      continue;
    }
    ASSERT_TRUE(grant.has_value()) << c.name << ": " << describe(grant.error());
    EXPECT_EQ(grant->hold_id, "hold-1") << c.name;
    EXPECT_EQ(grant->scopes, (std::vector<Scope>{Scope::Camera, Scope::Mic})) << c.name;
    std::vector<std::string> differ;
    for (const auto& e : rec.sink->named("pontiq.grant_answer_differs")) differ.push_back(*e.field("field"));
    EXPECT_EQ(differ, c.differ) << c.name;
  }
}

TEST(Pairing, AnUnusableAuthorityIsTheKeyKind) {
  TestBox box;
  const auto key = test_key();
  auto grant = request_grant_for(box.base_url(), box.pin(), box.authority(), "482913", key,
                                 std::vector<Scope>{Scope::Mic}, kQuick);
  ASSERT_TRUE(grant.has_value()) << describe(grant.error());
  Authority no_kid = box.authority();
  no_kid.kid.clear();
  EXPECT_EQ(describe(signed_role(no_kid, key, grant->grant).error()), "key: empty key id");
  Authority bad_key = box.authority();
  bad_key.key.fill(0xff);
  EXPECT_EQ(describe(signed_role(bad_key, key, grant->grant).error()), "key: invalid public key");
}

TEST(Scopes, CheckWordsAndNames) {
  EXPECT_TRUE(check_scopes(std::vector<Scope>{Scope::Mic, Scope::Speaker}).has_value());
  EXPECT_TRUE(check_scopes(std::vector<Scope>{Scope::Speaker, Scope::Mic}).has_value());
  EXPECT_TRUE(check_scopes(std::vector<Scope>{}).has_value());
  EXPECT_TRUE(check_scopes(std::vector<Scope>{Scope::Control, Scope::Record, Scope::Record}).has_value());
  EXPECT_EQ(describe(check_scopes(std::vector<Scope>{Scope::Speaker}).error()), "invalid scopes: speaker needs mic");
  const std::vector<std::string> words{"camera", "video", "mic", "camera", "Mic"};
  EXPECT_EQ(scopes_of(words), (std::vector<Scope>{Scope::Camera, Scope::Mic, Scope::Camera}));
  EXPECT_EQ(scope_names(std::vector<Scope>{Scope::ScreenToTv, Scope::Mic}),
            (std::vector<std::string>{"screen-to-tv", "mic"}));
}

}  // namespace
}  // namespace talpontiq::client::http
