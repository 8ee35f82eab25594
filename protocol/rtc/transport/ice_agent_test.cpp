#include "protocol/rtc/transport/ice_agent.h"

#include <gtest/gtest.h>

#include <random>

namespace talpontiq::rtc {
namespace {

constexpr int64_t kS = 1'000'000'000;

RandomSource seeded(uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>((*rng)());
  };
}

TEST(IceAgent, RefusesAddressesThatCannotBeHostCandidates) {
  IceAgent agent({}, seeded(1));
  struct Case {
    const char* address;
    std::optional<CandidateError> error;
  };
  const Case cases[] = {
      {"0.0.0.0:5000", CandidateError::Unspecified},
      {"[::]:5000", CandidateError::Unspecified},
      {"192.0.2.1:0", CandidateError::Unspecified},
      {"224.0.0.1:5000", CandidateError::Multicast},
      {"[ff02::1]:5000", CandidateError::Multicast},
      {"255.255.255.255:5000", CandidateError::Broadcast},
      {"169.254.1.1:5000", CandidateError::LinkLocal},
      {"[fe80::1]:5000", CandidateError::LinkLocal},
      {"192.0.2.1:5000", std::nullopt},
      {"192.0.2.1:5000", CandidateError::Duplicate},
      {"127.0.0.1:5000", std::nullopt},
      {"[2001:db8::1]:5000", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = agent.addLocalCandidate(*SocketAddress::parse(c.address));
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.address;
      EXPECT_EQ(r.error(), *c.error) << c.address;
    } else {
      EXPECT_TRUE(r.has_value()) << c.address;
    }
  }
  ASSERT_EQ(agent.localCandidates().size(), 3u);
  // Earlier candidates are preferred.
  EXPECT_GT(agent.localCandidates()[0].priority, agent.localCandidates()[1].priority);
}

// Two agents wired back to back: every transmit reaches the agent owning its destination.
struct Wire {
  IceAgent& a;
  IceAgent& b;
  SocketAddress addrA;
  SocketAddress addrB;
  bool cut = false;
  Instant now = 1000 * kS;

  void exchange() {
    for (int round = 0; round < 100; ++round) {
      bool moved = false;
      while (auto t = a.pollTransmit()) {
        moved = true;
        if (!cut) b.handleStun(now, t->destination, t->source, t->bytes);
      }
      while (auto t = b.pollTransmit()) {
        moved = true;
        if (!cut) a.handleStun(now, t->destination, t->source, t->bytes);
      }
      if (!moved) return;
    }
  }
  // Runs both agents' timers up to `until`.
  void runUntil(Instant until) {
    while (true) {
      exchange();
      std::optional<Instant> next;
      for (IceAgent* x : {&a, &b})
        if (auto t = x->nextTimeout(); t && (!next || *t < *next)) next = t;
      if (!next || *next > until) break;
      now = std::max(now, *next);
      a.handleTimeout(now);
      b.handleTimeout(now);
    }
    now = until;
    a.handleTimeout(now);
    b.handleTimeout(now);
    exchange();
  }
};

std::vector<IceState> changes(IceAgent& a) {
  std::vector<IceState> out;
  while (auto s = a.pollStateChange()) out.push_back(*s);
  return out;
}

TEST(IceAgent, FullAndLiteAgentsConnectAndLoseConsentWhenCut) {
  IceConfig fullConfig;
  IceConfig liteConfig;
  liteConfig.lite = true;
  IceAgent full(fullConfig, seeded(1));
  IceAgent lite(liteConfig, seeded(2));
  const auto addrF = *SocketAddress::parse("10.0.0.1:4000");
  const auto addrL = *SocketAddress::parse("10.0.0.2:5000");
  ASSERT_TRUE(full.addLocalCandidate(addrF));
  ASSERT_TRUE(lite.addLocalCandidate(addrL));
  lite.setRemoteCredentials(full.localCredentials());
  full.setRemoteCredentials(lite.localCredentials());
  full.addRemoteCandidate(addrL, lite.localCandidates()[0].priority);

  Wire w{full, lite, addrF, addrL};
  w.runUntil(w.now + 1 * kS);
  EXPECT_EQ(full.state(), IceState::Connected);
  EXPECT_EQ(lite.state(), IceState::Connected);
  EXPECT_EQ(full.selectedPair(), (IcePair{addrF, addrL}));
  EXPECT_EQ(lite.selectedPair(), (IcePair{addrL, addrF}));
  EXPECT_TRUE(lite.isValidated(addrL, addrF));
  EXPECT_FALSE(lite.isValidated(addrL, *SocketAddress::parse("10.0.0.9:5000")));
  EXPECT_EQ(changes(full), (std::vector{IceState::Checking, IceState::Connected}));
  EXPECT_EQ(changes(lite), (std::vector{IceState::Checking, IceState::Connected}));

  // Consent checks keep it up for a minute, then the cut link loses it after 30 s.
  w.runUntil(w.now + 60 * kS);
  EXPECT_EQ(full.state(), IceState::Connected);
  EXPECT_EQ(lite.state(), IceState::Connected);
  w.cut = true;
  const Instant cutAt = w.now;
  w.runUntil(cutAt + 23 * kS);
  EXPECT_EQ(full.state(), IceState::Connected);
  w.runUntil(cutAt + 37 * kS);
  EXPECT_EQ(full.state(), IceState::Disconnected);
  EXPECT_EQ(lite.state(), IceState::Disconnected);
  EXPECT_FALSE(lite.isValidated(addrL, addrF));
  EXPECT_EQ(full.nextTimeout(), std::nullopt);
}

TEST(IceAgent, TwoControllingAgentsResolveTheRoleConflict) {
  IceAgent a({}, seeded(3));
  IceAgent b({}, seeded(4));
  const auto addrA = *SocketAddress::parse("10.0.0.1:4000");
  const auto addrB = *SocketAddress::parse("10.0.0.2:5000");
  ASSERT_TRUE(a.addLocalCandidate(addrA));
  ASSERT_TRUE(b.addLocalCandidate(addrB));
  a.setRemoteCredentials(b.localCredentials());
  b.setRemoteCredentials(a.localCredentials());
  a.addRemoteCandidate(addrB, b.localCandidates()[0].priority);
  b.addRemoteCandidate(addrA, a.localCandidates()[0].priority);
  Wire w{a, b, addrA, addrB};
  w.runUntil(w.now + 2 * kS);
  EXPECT_NE(a.role(), b.role());
  EXPECT_EQ(a.state(), IceState::Connected);
  EXPECT_EQ(b.state(), IceState::Connected);
}

TEST(IceAgent, IgnoresChecksWithoutTheRightCredentials) {
  IceConfig liteConfig;
  liteConfig.lite = true;
  liteConfig.local = {"lite", "lite-password-123456789012"};
  IceAgent lite(liteConfig, seeded(5));
  const auto addrL = *SocketAddress::parse("10.0.0.2:5000");
  const auto attacker = *SocketAddress::parse("10.0.0.66:5000");
  ASSERT_TRUE(lite.addLocalCandidate(addrL));
  lite.setRemoteCredentials({"full", "full-password-123456789012"});

  struct Case {
    const char* name;
    std::string username;
    std::string key;
  };
  const Case cases[] = {
      {"wrong password", "lite:full", "guessed-password-12345678"},
      {"wrong local ufrag", "liTe:full", "lite-password-123456789012"},
      {"wrong remote ufrag", "lite:fake", "lite-password-123456789012"},
  };
  for (const auto& c : cases) {
    stun::Message m;
    m.transactionId[0] = 9;
    m.username = c.username;
    m.priority = 1;
    m.useCandidate = true;
    m.iceControlling = 1;
    lite.handleStun(kS, addrL, attacker, stun::encode(m, c.key));
    EXPECT_FALSE(lite.pollTransmit().has_value()) << c.name;
    EXPECT_FALSE(lite.isValidated(addrL, attacker)) << c.name;
    EXPECT_EQ(lite.state(), IceState::New) << c.name;
  }
  // Without FINGERPRINT a correctly signed check is not ICE's either.
  stun::Message m;
  m.username = "lite:full";
  m.priority = 1;
  m.iceControlling = 1;
  lite.handleStun(kS, addrL, attacker, stun::encode(m, "lite-password-123456789012", false));
  EXPECT_FALSE(lite.pollTransmit().has_value());
}

TEST(IceAgent, FailsWhenNoPairAnswers) {
  IceAgent full({}, seeded(6));
  const auto addrF = *SocketAddress::parse("10.0.0.1:4000");
  ASSERT_TRUE(full.addLocalCandidate(addrF));
  full.setRemoteCredentials({"peer", "peer-password-1234567890"});
  full.addRemoteCandidate(*SocketAddress::parse("10.0.0.2:5000"), 100);
  full.addRemoteCandidate(*SocketAddress::parse("10.0.0.3:5000"), 90);
  Instant now = kS;
  int sent = 0;
  for (int i = 0; i < 1000 && full.state() != IceState::Failed; ++i) {
    full.handleTimeout(now);
    while (full.pollTransmit()) ++sent;
    auto next = full.nextTimeout();
    if (!next) break;
    now = std::max(now, *next);
  }
  EXPECT_EQ(full.state(), IceState::Failed);
  EXPECT_EQ(sent, 2 * 7);  // each pair's check, retransmitted up to the limit
  EXPECT_LT(now - kS, 15 * kS);
}

}  // namespace
}  // namespace talpontiq::rtc
