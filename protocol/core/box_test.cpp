#include "protocol/core/box.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "protocol/core/cose.h"
#include "protocol/core/testing/box_fixture.h"
#include "protocol/core/testing/test_util.h"

namespace talpontiq::core::verify {
namespace {

using error::ErrorCode;
using messages::HoldGrant;
using messages::Scope;
using messages::ScopeSet;
using testing::BoxWorld;
using testing::kT0;

TEST(CheckGrantForBoxTest, Table) {
  struct Case {
    const char* name;
    std::function<void(HoldGrant&, BoxState&)> edit;
    uint64_t now;
    std::optional<Error> want;
  };
  const std::vector<Case> kCases = {
      {"accepted", [](HoldGrant&, BoxState&) {}, kT0, std::nullopt},
      {"lifetime above the limit", [](HoldGrant& g, BoxState&) { g.exp = g.iat + 86401; }, kT0,
       Error{ErrorCode::GrantInvalid, {}}},
      {"lifetime at the limit", [](HoldGrant& g, BoxState&) { g.exp = g.iat + 86400; }, kT0, std::nullopt},
      {"exp below iat counts as 0", [](HoldGrant& g, BoxState&) { g.exp = g.iat - 1; }, kT0 - 100, std::nullopt},
      {"offline cap above", [](HoldGrant& g, BoxState&) { g.offline_cap = 3601; }, kT0,
       Error{ErrorCode::GrantInvalid, {}}},
      {"another box fingerprint", [](HoldGrant& g, BoxState&) { g.box_fp[0] ^= 1; }, kT0,
       Error{ErrorCode::WrongBox, {}}},
      {"another box id", [](HoldGrant& g, BoxState&) { g.box_id = "box-70"; }, kT0, Error{ErrorCode::WrongBox, {}}},
      {"exp + skew is now", [](HoldGrant&, BoxState&) {}, kT0 + 3600 + 60, std::nullopt},
      {"a second later", [](HoldGrant&, BoxState&) {}, kT0 + 3600 + 61, Error{ErrorCode::GrantExpired, {}}},
      {"exp at the top",
       [](HoldGrant& g, BoxState&) {
         g.exp = std::numeric_limits<uint64_t>::max();
         g.iat = g.exp - 10;
       },
       std::numeric_limits<uint64_t>::max(), std::nullopt},
      {"old epoch", [](HoldGrant&, BoxState& s) { s.epoch = 6; }, kT0, Error{ErrorCode::EpochStale, {}}},
      {"hold fenced",
       [](HoldGrant&, BoxState& s) {
         s.fences.emplace("hold-1", Fence{kT0, messages::ByeReason::Released});
       },
       kT0, Error{ErrorCode::GrantInvalid, {}}},
      {"fence passed",
       [](HoldGrant&, BoxState& s) {
         s.fences.emplace("hold-1", Fence{kT0 - 1, messages::ByeReason::Released});
       },
       kT0, std::nullopt},
      {"box-wide fence", [](HoldGrant&, BoxState& s) { s.fence_all = kT0 + 9; }, kT0, Error{ErrorCode::Busy, 10}},
      {"expired and fenced: expiry first", [](HoldGrant&, BoxState& s) { s.fence_all = kT0 + 99999; }, kT0 + 3600 + 61,
       Error{ErrorCode::GrantExpired, {}}},
  };
  for (const auto& c : kCases) {
    BoxWorld w;
    HoldGrant g = w.grant();
    c.edit(g, w.state);
    auto r = check_grant_for_box(w.config, g, w.state, c.now);
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << " " << r.error();
    }
  }
}

TEST(VerifyHelloTest, Table) {
  struct Case {
    const char* name;
    std::function<cbor::Bytes(BoxWorld&)> make;
    uint64_t now;
    std::optional<Error> want;
  };
  const std::vector<Case> kCases = {
      {"accepted", [](BoxWorld& w) { return w.hello(w.grant(), kT0); }, kT0, std::nullopt},
      {"ts skew before", [](BoxWorld& w) { return w.hello(w.grant(), kT0 - 60); }, kT0, std::nullopt},
      {"ts skew after", [](BoxWorld& w) { return w.hello(w.grant(), kT0 + 60); }, kT0, std::nullopt},
      {"ts skew + 1 before", [](BoxWorld& w) { return w.hello(w.grant(), kT0 - 61); }, kT0,
       Error{ErrorCode::ClientSig, {}}},
      {"ts skew + 1 after", [](BoxWorld& w) { return w.hello(w.grant(), kT0 + 61); }, kT0,
       Error{ErrorCode::ClientSig, {}}},
      {"not a hello",
       [](BoxWorld&) {
         return cbor::Bytes{1, 2, 3};
       },
       kT0, Error{ErrorCode::ClientSig, {}}},
      {"hello v 2",
       [](BoxWorld& w) {
         auto header = cose::protected_header(cose::Algorithm::ES256, cose::kHelloType, w.client.fingerprint().bytes());
         auto payload = testing::raw_map({{"v", "02"}});
         return cose::envelope(header, payload, w.client.sign(cose::to_be_signed(header, payload)));
       },
       kT0, Error{ErrorCode::Version, {}}},
      {"grant from an untrusted issuer",
       [](BoxWorld& w) {
         w.issuer = keys::CloudSigner("cloud-9", std::array<uint8_t, 32>{9});
         return w.hello(w.grant(), kT0);
       },
       kT0, Error{ErrorCode::GrantInvalid, {}}},
      {"grant for another box",
       [](BoxWorld& w) {
         auto g = w.grant();
         g.box_id = "box-8";
         return w.hello(g, kT0);
       },
       kT0, Error{ErrorCode::WrongBox, {}}},
      {"signed by another client key",
       [](BoxWorld& w) {
         // The grant names client 1 and the hello carries client 1's key, but client 2 signed it.
         auto h = w.hello(w.grant(), kT0);
         auto s = cose::parse(h, cose::Algorithm::ES256, cose::kHelloType);
         return cose::envelope(s->protected_bytes, s->payload,
                               w.client2.sign(cose::to_be_signed(s->protected_bytes, s->payload)));
       },
       kT0, Error{ErrorCode::ClientSig, {}}},
      {"kid of 32 other bytes",
       [](BoxWorld& w) {
         auto h = w.hello(w.grant(), kT0);
         auto s = cose::parse(h, cose::Algorithm::ES256, cose::kHelloType);
         auto header = cose::protected_header(cose::Algorithm::ES256, cose::kHelloType, cbor::Bytes(32, 0x42));
         return cose::envelope(header, s->payload, w.client.sign(cose::to_be_signed(header, s->payload)));
       },
       kT0, Error{ErrorCode::ClientSig, {}}},
      {"kid of 31 bytes",
       [](BoxWorld& w) {
         auto h = w.hello(w.grant(), kT0);
         auto s = cose::parse(h, cose::Algorithm::ES256, cose::kHelloType);
         auto header = cose::protected_header(cose::Algorithm::ES256, cose::kHelloType,
                                              std::span(w.client.fingerprint().bytes()).first(31));
         return cose::envelope(header, s->payload, w.client.sign(cose::to_be_signed(header, s->payload)));
       },
       kT0, Error{ErrorCode::ClientSig, {}}},
      {"grant for another client",
       [](BoxWorld& w) {
         auto g = w.grant(w.client2);
         auto h = w.hello(w.grant(), kT0);
         auto s = cose::parse(h, cose::Algorithm::ES256, cose::kHelloType);
         auto hello = messages::Hello::from_payload(std::move(s->fields), s->payload).value();
         hello.grant = w.issuer.sign_grant(g);
         auto payload = hello.to_payload();
         return cose::envelope(s->protected_bytes, payload,
                               w.client.sign(cose::to_be_signed(s->protected_bytes, payload)));
       },
       kT0, Error{ErrorCode::ClientSig, {}}},
      {"busy while everything is fenced",
       [](BoxWorld& w) {
         w.state.fence_all = kT0 + 29;
         return w.hello(w.grant(), kT0);
       },
       kT0, Error{ErrorCode::Busy, 30}},
  };
  for (const auto& c : kCases) {
    BoxWorld w;
    const auto bytes = c.make(w);
    auto r = verify_hello(w.config, w.state, c.now, bytes);
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << " " << r.error();
      EXPECT_EQ(r->grant.hold_id, "hold-1");
      EXPECT_EQ(r->client_pub, w.client.public_key());
    }
  }
}

TEST(VerifyHelloTest, StateChanges) {
  BoxWorld w;
  auto first = verify_hello(w.config, w.state, kT0, w.hello(w.grant(), kT0, 1));
  ASSERT_TRUE(first);
  EXPECT_EQ(w.state.epoch, 5u);
  EXPECT_EQ(w.state.time_floor, kT0 - 100);
  // The same hello again is a replay.
  EXPECT_EQ(verify_hello(w.config, w.state, kT0, w.hello(w.grant(), kT0, 1)).error(),
            (Error{ErrorCode::ClientSig, {}}));
  // A newer epoch raises the box's epoch even when the replay cache refuses the hello.
  BoxWorld full;
  full.state = BoxState(0);
  auto newer = full.grant();
  newer.epoch = 7;
  EXPECT_EQ(verify_hello(full.config, full.state, kT0, full.hello(newer, kT0, 1)).error(), (Error{ErrorCode::Busy, 1}));
  EXPECT_EQ(full.state.epoch, 7u);
  EXPECT_EQ(verify_hello(full.config, full.state, kT0, full.hello(full.grant(), kT0, 2)).error().code,
            ErrorCode::EpochStale);
  // A fifth nonce of one client is rate-limited.
  BoxWorld v;
  for (uint8_t n = 1; n <= 4; ++n) ASSERT_TRUE(verify_hello(v.config, v.state, kT0, v.hello(v.grant(), kT0, n)));
  auto fifth = verify_hello(v.config, v.state, kT0, v.hello(v.grant(), kT0, 5));
  EXPECT_EQ(fifth.error(), (Error{ErrorCode::RateLimited, 61}));
}

TEST(VerifyHelloTest, TimeFloorAheadOfTheClock) {
  BoxWorld w;
  w.state.time_floor = kT0 + 3600 + 61;
  // Not expired by the caller's clock, expired by the floor.
  EXPECT_EQ(verify_hello(w.config, w.state, kT0, w.hello(w.grant(), kT0)).error().code, ErrorCode::GrantExpired);
  BoxWorld v;
  v.state.time_floor = kT0 + 100;
  // Time stamps are judged against the floor.
  EXPECT_EQ(verify_hello(v.config, v.state, kT0, v.hello(v.grant(), kT0)).error().code, ErrorCode::ClientSig);
  EXPECT_TRUE(verify_hello(v.config, v.state, kT0, v.hello(v.grant(), kT0 + 100)));
}

TEST(VerifyRenewTest, Table) {
  struct Case {
    const char* name;
    std::function<cbor::Bytes(const BoxWorld&)> make;
    std::optional<Error> want;
    ScopeSet granted;
  };
  const ScopeSet current_granted{Scope::Camera, Scope::Mic, Scope::ScreenToTv};
  auto renewed = [](std::function<void(HoldGrant&)> edit) {
    return [edit](const BoxWorld& w) {
      auto g = w.grant();
      g.epoch = 6;
      g.iat = kT0;
      g.exp = kT0 + 7200;
      edit(g);
      return w.renew(g);
    };
  };
  const std::vector<Case> kCases = {
      {"same scopes", renewed([](HoldGrant&) {}), std::nullopt, current_granted},
      {"drops a scope", renewed([](HoldGrant& g) {
         g.scopes = ScopeSet{Scope::Camera, Scope::Record};
       }),
       std::nullopt, ScopeSet{Scope::Camera}},
      {"adds a scope", renewed([](HoldGrant& g) { g.scopes.insert(Scope::Speaker); }), Error{ErrorCode::Scope, {}}, {}},
      {"changes the context",
       renewed([](HoldGrant& g) { g.context = messages::Context::Team; }),
       Error{ErrorCode::Scope, {}},
       {}},
      {"role none to owner",
       renewed([](HoldGrant& g) { g.role = messages::Role::Owner; }),
       Error{ErrorCode::GrantInvalid, {}},
       {}},
      {"another hold", renewed([](HoldGrant& g) { g.hold_id = "hold-2"; }), Error{ErrorCode::GrantInvalid, {}}, {}},
      {"older epoch than the session's",
       renewed([](HoldGrant& g) { g.epoch = 4; }),
       Error{ErrorCode::EpochStale, {}},
       {}},
      {"renew v 2",
       [](const BoxWorld&) {
         return testing::raw_map({{"v", "02"}, {"grant", "40"}});
       },
       Error{ErrorCode::Version, {}},
       {}},
      {"renew malformed",
       [](const BoxWorld&) {
         return testing::raw_map({{"v", "01"}, {"grant", "01"}});
       },
       Error{ErrorCode::GrantInvalid, {}},
       {}},
      {"grant not signed right",
       [](const BoxWorld&) { return messages::Renew{{0xd2}}.encode(); },
       Error{ErrorCode::GrantInvalid, {}},
       {}},
  };
  for (const auto& c : kCases) {
    BoxWorld w;
    auto r = verify_renew(w.config, w.state, kT0, w.grant(), current_granted, c.make(w));
    if (c.want) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << " " << r.error();
      EXPECT_EQ(r->granted, c.granted) << c.name;
      EXPECT_EQ(w.state.epoch, 6u);
      EXPECT_EQ(w.state.time_floor, kT0);
    }
  }
}

TEST(BuildWelcomeTest, TheClientAcceptsIt) {
  BoxWorld w;
  messages::Nonce16 nonce{};
  nonce.fill(1);
  messages::Fp32 dtls{};
  dtls.fill(0xd1);
  const auto grant_bytes = w.issuer.sign_grant(w.grant());
  auto hs = ClientHandshake::create(w.config.trusted, grant_bytes, w.client.public_key(), dtls, nonce);
  ASSERT_TRUE(hs);
  auto verified = verify_hello(w.config, w.state, kT0, hs->hello(w.client, kT0));
  ASSERT_TRUE(verified);
  messages::Fp32 box_dtls{};
  box_dtls.fill(0xb0);
  messages::Nonce16 nonce_b{};
  nonce_b.fill(0xb1);
  const auto built = build_welcome(w.config, *verified, box_dtls, nonce_b);
  EXPECT_EQ(built.granted, (ScopeSet{Scope::Camera, Scope::Mic, Scope::ScreenToTv}));
  auto ok = hs->verify_welcome(w.config.trusted, kT0, 60, built.bytes);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->granted, built.granted);
  EXPECT_EQ(ok->dtls_fp, box_dtls);
  EXPECT_EQ(ok->nonce_b, nonce_b);
}

TEST(BoxStateTest, FencesAndEpochs) {
  BoxWorld w;
  using messages::ByeReason;
  w.state.fence_hold("a", ByeReason::Revoked, kT0 + 10, kT0);
  w.state.fence_hold("a", ByeReason::Released, kT0 + 20, kT0);  // keeps the first reason, extends
  EXPECT_EQ(w.state.fences.at("a").until, kT0 + 20);
  EXPECT_EQ(w.state.fence_of("a", kT0 + 20), ByeReason::Revoked);
  EXPECT_EQ(w.state.fence_of("a", kT0 + 21), std::nullopt);
  w.state.fence_hold("a", ByeReason::Released, kT0 + 5, kT0);  // never shortens
  EXPECT_EQ(w.state.fences.at("a").until, kT0 + 20);
  // Fencing a hold forgets its nonces; passed fences are swept by the next fence_hold.
  ASSERT_TRUE(verify_hello(w.config, w.state, kT0, w.hello(w.grant(), kT0, 1)));
  ASSERT_TRUE(verify_hello(w.config, w.state, kT0, w.hello(w.grant(w.client, "hold-2"), kT0, 2)));
  w.state.fence_hold("hold-1", ByeReason::Revoked, kT0 + 100, kT0 + 30);
  EXPECT_EQ(w.state.replay.size(), 1u);
  EXPECT_FALSE(w.state.fences.contains("a"));
  // advance_epoch with the current epoch changes nothing.
  EXPECT_FALSE(w.state.advance_epoch(w.state.epoch));
  EXPECT_EQ(w.state.replay.size(), 1u);
  EXPECT_TRUE(w.state.advance_epoch(w.state.epoch + 1));
  EXPECT_EQ(w.state.replay.size(), 0u);
  EXPECT_FALSE(w.state.raise_time_floor(0));
  EXPECT_TRUE(w.state.raise_time_floor(kT0 + 1));

  // With 64 live fences a 65th fences everything.
  BoxWorld v;
  for (int i = 0; i < 64; ++i) v.state.fence_hold("h" + std::to_string(i), ByeReason::Released, kT0 + 500, kT0);
  v.state.fence_hold("h64", ByeReason::Released, kT0 + 900, kT0);
  EXPECT_EQ(v.state.fences.size(), 64u);
  EXPECT_EQ(v.state.fence_all, kT0 + 900);
  EXPECT_EQ(v.state.fenced("anything", kT0), ByeReason::Revoked);
  EXPECT_EQ(verify_hello(v.config, v.state, kT0, v.hello(v.grant(v.client, "fresh"), kT0)).error(),
            (Error{ErrorCode::Busy, 900 + 1}));
  // fence_all is cleared by the first fence_hold after it passed.
  v.state.fence_hold("late", ByeReason::Released, kT0 + 1000, kT0 + 901);
  EXPECT_EQ(v.state.fence_all, std::nullopt);
}

}  // namespace
}  // namespace talpontiq::core::verify
