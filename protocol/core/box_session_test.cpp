#include "protocol/core/box_session.h"

#include <gtest/gtest.h>

#include <functional>

#include "protocol/core/messages.h"
#include "protocol/core/testing/box_fixture.h"

namespace talpontiq::core::session {
namespace {

using messages::ScopeSet;
using testing::BoxWorld;
using testing::kT0;

// One line per action, so that a table can spell out what a step must give.
std::string line(const Action& a) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Action::Send>) {
          std::string where = v.data_channel ? "dc " : "signal ";
          if (auto bye = messages::Bye::decode(v.bytes))
            return "send " + where + "bye " + std::string(bye->reason.as_str());
          if (auto e = messages::ErrorMessage::decode(v.bytes)) {
            return "send " + where + "error " + std::string(e->code.as_str()) +
                   (e->retry_after ? " " + std::to_string(*e->retry_after) : "");
          }
          return "send " + where + "object";
        } else if constexpr (std::is_same_v<T, Action::Verified>) {
          return "verified";
        } else if constexpr (std::is_same_v<T, Action::Live>) {
          return "live " + std::to_string(v.granted.bits());
        } else if constexpr (std::is_same_v<T, Action::Narrowed>) {
          return "narrowed " + std::to_string(v.granted.bits());
        } else if constexpr (std::is_same_v<T, Action::EpochAdvanced>) {
          return "epoch " + std::to_string(v.epoch);
        } else if constexpr (std::is_same_v<T, Action::HoldEnded>) {
          return "ended " + v.hold_id;
        } else {
          return "closed " + describe(v.reason);
        }
      },
      a.value);
}

std::vector<std::string> lines(const std::vector<Action>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(line(a));
  return out;
}

messages::Fp32 client_dtls() {
  messages::Fp32 f{};
  f.fill(0xd1);
  return f;
}

// A box with one session, driven step by step.
struct Rig {
  Rig() { w.state = verify::BoxState(64, 5); }  // the box already knows the grants' epoch
  BoxWorld w;
  BoxSession s{kT0, messages::Fp32{}};
  std::vector<std::string> step(uint64_t t, Input in) { return lines(s.handle(w.config, w.state, t, std::move(in))); }
  std::vector<std::string> hello(uint64_t t, uint8_t nonce = 1) {
    return step(t, Input::Hello{{}, w.hello(w.grant(), t, nonce)});
  }
  void to_live(uint64_t t = kT0) {
    ASSERT_EQ(hello(t), (std::vector<std::string>{"send signal object", "verified"}));
    ASSERT_EQ(step(t, Input::PeerFingerprint{client_dtls()}), (std::vector<std::string>{"live 11"}));
  }
};

using Lines = std::vector<std::string>;

TEST(BoxSessionTest, HandshakeToLive) {
  Rig r;
  r.w.state = verify::BoxState(64, 0);
  EXPECT_EQ(r.s.phase(), Phase::AwaitHello);
  // The accepted hello raised the box's epoch: that comes first.
  EXPECT_EQ(r.hello(kT0), (Lines{"epoch 5", "send signal object", "verified"}));
  EXPECT_EQ(r.s.phase(), Phase::Verified);
  EXPECT_EQ(r.s.hold_id(), "hold-1");
  ASSERT_TRUE(r.s.hold_view());
  EXPECT_EQ(r.s.hold_view()->grant.exp, r.w.grant().exp);
  EXPECT_EQ(r.s.hold_view()->granted,
            (messages::ScopeSet{messages::Scope::Camera, messages::Scope::Mic, messages::Scope::ScreenToTv}));
  // Inputs of other phases are ignored.
  EXPECT_EQ(r.hello(kT0, 2), Lines{});
  EXPECT_EQ(r.step(kT0, Input::Renew{r.w.renew(r.w.grant())}), Lines{});
  // Granted: the box's scopes and the grant's in common, camera, mic and screen-to-tv (1 | 2 | 8).
  EXPECT_EQ(r.step(kT0, Input::PeerFingerprint{client_dtls()}), (Lines{"live 11"}));
  EXPECT_EQ(r.s.phase(), Phase::Live);
  EXPECT_EQ(r.step(kT0, Input::PeerFingerprint{client_dtls()}), Lines{});
  EXPECT_EQ(r.hello(kT0, 3), Lines{});
  EXPECT_EQ(as_str(r.s.phase()), "Live");
  EXPECT_TRUE(r.s.hold_view());
  r.step(kT0, Input::TransportClosed{});
  EXPECT_FALSE(r.s.hold_view());
}

TEST(BoxSessionTest, Table) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;  // drives the session to where the case starts
    std::function<Lines(Rig&)> act;
    Lines want;
    Phase phase;
  };
  auto live = [](Rig& r) { r.to_live(); };
  auto verified = [](Rig& r) { ASSERT_EQ(r.hello(kT0).size(), 2u); };
  auto none = [](Rig&) {};
  const std::vector<Case> kCases = {
      {"hello refused as busy",
       [](Rig& r) { r.w.state.fence_all = kT0 + 4; },
       [](Rig& r) { return r.hello(kT0); },
       {"send signal error busy 5", "closed reason=hello-rejected code=busy"},
       Phase::Closed},
      {"hello refused: bad bytes",
       none,
       [](Rig& r) {
         return r.step(kT0, Input::Hello{{}, {1, 2}});
       },
       {"send signal error client-sig", "closed reason=hello-rejected code=client-sig"},
       Phase::Closed},
      {"hello just before the timeout",
       none,
       [](Rig& r) { return r.hello(kT0 + 9); },
       {"send signal object", "verified"},
       Phase::Verified},
      {"hello at the timeout",
       none,
       [](Rig& r) { return r.hello(kT0 + 10); },
       {"closed reason=hello-timeout"},
       Phase::Closed},
      {"fingerprint differs",
       verified,
       [](Rig& r) { return r.step(kT0, Input::PeerFingerprint{messages::Fp32{}}); },
       {"send signal error client-sig", "closed reason=dtls-mismatch"},
       Phase::Closed},
      {"fingerprint in AwaitHello",
       none,
       [](Rig& r) { return r.step(kT0, Input::PeerFingerprint{client_dtls()}); },
       {},
       Phase::AwaitHello},
      {"connect timeout",
       verified,
       [](Rig& r) { return r.step(kT0 + 20, Input::Tick{0}); },
       {"closed reason=dtls-timeout"},
       Phase::Closed},
      {"tick before the connect timeout",
       verified,
       [](Rig& r) { return r.step(kT0 + 19, Input::Tick{0}); },
       {},
       Phase::Verified},
      {"newer epoch while live",
       live,
       [](Rig& r) { return r.step(kT0, Input::Tick{6}); },
       {"epoch 6", "send dc bye superseded", "closed reason=superseded"},
       Phase::Closed},
      {"newer epoch while verified",
       verified,
       [](Rig& r) { return r.step(kT0, Input::Tick{6}); },
       {"epoch 6", "send signal bye superseded", "closed reason=superseded"},
       Phase::Closed},
      {"revoke while live",
       live,
       [](Rig& r) { return r.step(kT0, Input::Revoke{}); },
       {"ended hold-1", "send dc bye revoked", "closed reason=revoked"},
       Phase::Closed},
      {"release while verified",
       verified,
       [](Rig& r) { return r.step(kT0, Input::Release{}); },
       {"ended hold-1", "send signal bye released", "closed reason=released"},
       Phase::Closed},
      {"revoke before the hello",
       none,
       [](Rig& r) { return r.step(kT0, Input::Revoke{}); },
       {"closed reason=revoked"},
       Phase::Closed},
      {"peer bye while live",
       live,
       [](Rig& r) { return r.step(kT0, Input::PeerBye{}); },
       {"closed reason=peer-bye"},
       Phase::Closed},
      {"transport closed while verified",
       verified,
       [](Rig& r) { return r.step(kT0, Input::TransportClosed{}); },
       {"closed reason=transport-closed"},
       Phase::Closed},
      {"grant expires while live",
       live,
       [](Rig& r) { return r.step(kT0 + 3600 + 61, Input::Tick{0}); },
       {"send dc bye expired", "closed reason=expired"},
       Phase::Closed},
      {"grant at exp + skew", live, [](Rig& r) { return r.step(kT0 + 3600 + 60, Input::Tick{0}); }, {}, Phase::Live},
      {"hold fenced elsewhere",
       live,
       [](Rig& r) {
         r.w.state.fence_hold("hold-1", messages::ByeReason::Released, kT0 + 50, kT0);
         return r.step(kT0 + 1, Input::Tick{0});
       },
       {"send dc bye released", "closed reason=released"},
       Phase::Closed},
      {"everything fenced",
       live,
       [](Rig& r) {
         r.w.state.fence_all = kT0 + 50;
         return r.step(kT0 + 1, Input::Tick{0});
       },
       {"send dc bye revoked", "closed reason=revoked"},
       Phase::Closed},
      {"renewal narrows",
       live,
       [](Rig& r) {
         auto g = r.w.grant();
         g.scopes = ScopeSet{messages::Scope::Camera};
         return r.step(kT0, Input::Renew{r.w.renew(g)});
       },
       {"narrowed 1"},
       Phase::Live},
      {"renewal with the same scopes",
       live,
       [](Rig& r) { return r.step(kT0, Input::Renew{r.w.renew(r.w.grant())}); },
       {},
       Phase::Live},
      {"renewal refused",
       live,
       [](Rig& r) {
         auto g = r.w.grant();
         g.scopes.insert(messages::Scope::Speaker);
         return r.step(kT0, Input::Renew{r.w.renew(g)});
       },
       {"send dc error scope"},
       Phase::Live},
  };
  for (const auto& c : kCases) {
    Rig r;
    c.setup(r);
    EXPECT_EQ(c.act(r), c.want) << c.name;
    EXPECT_EQ(r.s.phase(), c.phase) << c.name;
  }
}

TEST(BoxSessionTest, RevokeFencesTheHold) {
  Rig r;
  r.to_live();
  ASSERT_EQ(r.step(kT0, Input::Revoke{}).size(), 3u);
  // Until the later of now and exp, plus the lifetime, plus twice the skew.
  const uint64_t until = (kT0 + 3600) + 3700 + 120;
  EXPECT_EQ(r.w.state.fences.at("hold-1").until, until);
  EXPECT_EQ(r.w.state.fences.at("hold-1").reason, messages::ByeReason::Revoked);
  // A new session with any grant of that hold is refused as grant-invalid until the fence passes.
  BoxSession next(kT0, messages::Fp32{});
  auto out = lines(next.handle(r.w.config, r.w.state, kT0, Input::Hello{{}, r.w.hello(r.w.grant(), kT0, 9)}));
  EXPECT_EQ(out, (Lines{"send signal error grant-invalid", "closed reason=hello-rejected code=grant-invalid"}));
  // Closed sessions only report a rising epoch.
  EXPECT_EQ(r.step(kT0, Input::Tick{9}), (Lines{"epoch 9"}));
  EXPECT_EQ(r.step(kT0, Input::PeerBye{}), Lines{});
  EXPECT_EQ(r.s.close_reason(), CloseReason(CloseReason::Revoked));
}

TEST(BoxSessionTest, OfflineKeepsALiveGrantForItsCap) {
  auto grant_with_cap = [](Rig& r) {
    auto g = r.w.grant();
    g.offline_cap = 600;
    return r.step(kT0, Input::Hello{{}, r.w.hello(g, kT0)});
  };
  {
    Rig r;
    ASSERT_EQ(grant_with_cap(r).size(), 2u);
    ASSERT_EQ(r.step(kT0, Input::PeerFingerprint{client_dtls()}).size(), 1u);
    EXPECT_EQ(r.step(kT0 + 10, Input::Offline{true}), Lines{});
    EXPECT_EQ(r.step(kT0 + 3600 + 600 + 60, Input::Tick{0}), Lines{});
    EXPECT_EQ(r.step(kT0 + 3600 + 600 + 61, Input::Tick{0}), (Lines{"send dc bye expired", "closed reason=expired"}));
  }
  {
    Rig r;
    ASSERT_EQ(grant_with_cap(r).size(), 2u);
    ASSERT_EQ(r.step(kT0, Input::PeerFingerprint{client_dtls()}).size(), 1u);
    // Arriving just after exp + skew, the guard closes the session before the flag is set.
    EXPECT_EQ(r.step(kT0 + 3600 + 61, Input::Offline{true}), (Lines{"send dc bye expired", "closed reason=expired"}));
  }
}

TEST(BoxSessionTest, ClockNeverGoesBack) {
  Rig r;
  EXPECT_EQ(r.step(kT0 + 5, Input::Tick{0}), Lines{});
  // The wall clock steps back an hour: the session's clock stays put...
  EXPECT_EQ(r.step(kT0 + 5 - 3600, Input::Tick{0}), Lines{});
  EXPECT_EQ(r.s.clock(), kT0 + 5);
  // ...and grows by the later increments, so the hello timeout still comes.
  EXPECT_EQ(r.step(kT0 + 5 - 3600 + 4, Input::Tick{0}), Lines{});
  EXPECT_EQ(r.s.clock(), kT0 + 9);
  EXPECT_EQ(r.step(kT0 + 5 - 3600 + 5, Input::Tick{0}), (Lines{"closed reason=hello-timeout"}));
}

}  // namespace
}  // namespace talpontiq::core::session
