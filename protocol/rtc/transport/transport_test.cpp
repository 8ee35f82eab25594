#include "protocol/rtc/transport/transport.h"

#include <gtest/gtest.h>

#include <random>

#include "protocol/rtc/testing/sim_network.h"

namespace talpontiq::rtc {
namespace {

using testing::LinkConditions;
using testing::SimNetwork;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000'000'000;

RandomSource seeded(uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>((*rng)());
  };
}

std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ssrc) {
  std::vector<uint8_t> p = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 1,
                            static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  p.resize(200, static_cast<uint8_t>(seq));
  return p;
}

struct Endpoint {
  std::unique_ptr<Transport> t;
  SocketAddress address;
  std::vector<TransportEvent> events;
  Instant timeout = 0;

  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
  std::vector<IceState> iceStates() const {
    std::vector<IceState> s;
    for (const auto& e : all<transport_event::IceStateChanged>()) s.push_back(e.state);
    return s;
  }
  bool connected() const { return !all<transport_event::Connected>().empty(); }
};

// Two transports (our client: full ICE, controlling, DTLS server; our box: ICE-lite, DTLS
// client) on a simulated network, driven on virtual time.
struct Call {
  SimNetwork net;
  Endpoint client;
  Endpoint box;
  Instant now = 1000 * kS;

  explicit Call(LinkConditions conditions = {}, bool pinRightFingerprint = true) : net(conditions) {
    TransportConfig cc;
    TransportConfig bc;
    bc.ice.lite = true;
    client.t = std::move(*Transport::create(now, cc, seeded(1)));
    box.t = std::move(*Transport::create(now, bc, seeded(2)));
    client.address = *SocketAddress::parse("10.0.0.1:40000");
    box.address = *SocketAddress::parse("10.0.0.2:50000");
    EXPECT_TRUE(client.t->addLocalCandidate(client.address));
    EXPECT_TRUE(box.t->addLocalCandidate(box.address));
    // What the offer and answer would carry.
    client.t->setRemoteCredentials(box.t->localCredentials());
    box.t->setRemoteCredentials(client.t->localCredentials());
    client.t->addRemoteCandidate(box.address, box.t->localCandidates()[0].priority);
    Fingerprint boxFp = box.t->localFingerprint();
    if (!pinRightFingerprint) boxFp.bytes[31] ^= 1;
    client.t->setRemoteFingerprint(boxFp);
    box.t->setRemoteFingerprint(client.t->localFingerprint());
    client.t->setDtlsRole(now, DtlsRole::Server);
    box.t->setDtlsRole(now, DtlsRole::Client);
    drain(client);
    drain(box);
  }

  void drain(Endpoint& e) {
    while (true) {
      auto out = e.t->pollOutput();
      if (auto* d = std::get_if<Datagram>(&out)) {
        net.send(now, std::move(*d));
      } else if (auto* ev = std::get_if<TransportEvent>(&out)) {
        e.events.push_back(std::move(*ev));
      } else {
        e.timeout = std::get<TransportTimeout>(out).at;
        return;
      }
    }
  }

  Endpoint* owner(const SocketAddress& a) {
    if (a == client.address) return &client;
    if (a == box.address) return &box;
    return nullptr;
  }

  void runUntil(Instant until, const std::function<bool()>& done = [] { return false; }) {
    while (!done()) {
      Instant next = std::min(client.timeout, box.timeout);
      if (auto d = net.nextDelivery()) next = std::min(next, *d);
      if (next > until) break;
      now = std::max(now, next);
      for (auto& d : net.deliver(now)) {
        if (Endpoint* e = owner(d.destination)) {
          e->t->handleInput(now, d);
          drain(*e);
        }
      }
      for (Endpoint* e : {&client, &box}) {
        if (e->timeout <= now) {
          e->t->handleTimeout(now);
          drain(*e);
        }
      }
    }
    now = std::max(now, std::min(until, now));
  }

  bool bothConnected() const { return client.connected() && box.connected(); }
};

TEST(Transport, ConnectsAndCarriesSrtpAndDataBothWaysOverABadNetwork) {
  struct Case {
    const char* name;
    LinkConditions conditions;
  };
  const Case cases[] = {
      {"clean", {}},
      {"loss, duplication, reordering and delay",
       {.loss = 0.2, .duplicate = 0.1, .reorder = 0.2, .delayNanos = 30 * kMs, .jitterNanos = 10 * kMs,
        .reorderNanos = 40 * kMs, .seed = 7}},
  };
  for (const auto& c : cases) {
    Call call(c.conditions);
    const Instant start = call.now;
    call.runUntil(start + 20 * kS, [&] { return call.bothConnected(); });
    ASSERT_TRUE(call.bothConnected()) << c.name;
    EXPECT_EQ(call.client.t->selectedPair(), (IcePair{call.client.address, call.box.address}));
    EXPECT_EQ(call.client.iceStates(), (std::vector{IceState::Checking, IceState::Connected})) << c.name;
    EXPECT_EQ(call.client.t->remoteFingerprint(), call.box.t->localFingerprint());

    // 200 packets each way; losses on the link are the link's, what arrives is intact and in
    // the set that was sent.
    for (uint16_t seq = 0; seq < 200; ++seq) {
      ASSERT_TRUE(call.client.t->sendRtp(rtpPacket(seq, 0x1111)));
      ASSERT_TRUE(call.box.t->sendRtp(rtpPacket(seq, 0x2222)));
      if (seq % 50 == 0) {
        ASSERT_TRUE(call.client.t->sendRtcp(std::vector<uint8_t>{0x80, 201, 0, 1, 0, 0, 0x11, 0x11}));
      }
      call.drain(call.client);
      call.drain(call.box);
      call.runUntil(call.now + 20 * kMs);
    }
    ASSERT_TRUE(call.box.t->sendApplicationData(std::vector<uint8_t>{'h', 'i'}));
    call.drain(call.box);
    call.runUntil(call.now + kS);
    const auto atBox = call.box.all<transport_event::Rtp>();
    const auto atClient = call.client.all<transport_event::Rtp>();
    const size_t floor = c.conditions.loss > 0 ? 120 : 200;
    EXPECT_GE(atBox.size(), floor) << c.name;
    EXPECT_GE(atClient.size(), floor) << c.name;
    EXPECT_LE(atBox.size(), 200u) << c.name;  // duplicates are refused as replays
    for (const auto& p : atBox) EXPECT_EQ(p.packet, rtpPacket(static_cast<uint16_t>(p.packet[2] << 8 | p.packet[3]), 0x1111));
    EXPECT_FALSE(call.box.all<transport_event::Rtcp>().empty()) << c.name;
    if (c.conditions.loss == 0) {
      ASSERT_EQ(call.client.all<transport_event::ApplicationData>().size(), 1u);
      EXPECT_EQ(call.client.all<transport_event::ApplicationData>()[0].bytes, (std::vector<uint8_t>{'h', 'i'}));
    }
    EXPECT_TRUE(call.client.all<transport_event::Failed>().empty()) << c.name;
  }
}

TEST(Transport, WrongExpectedFingerprintFailsTheHandshake) {
  Call call({}, /*pinRightFingerprint=*/false);
  call.runUntil(call.now + 20 * kS, [&] { return !call.client.all<transport_event::Failed>().empty(); });
  const auto failed = call.client.all<transport_event::Failed>();
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(failed[0].error.kind, TransportErrorKind::Dtls);
  EXPECT_EQ(failed[0].error.dtls->kind, DtlsErrorKind::FingerprintMismatch);
  EXPECT_EQ(describe(failed[0].error), "remote certificate does not match the expected fingerprint");
  EXPECT_FALSE(call.client.connected());
  EXPECT_FALSE(call.client.t->isAlive());
  EXPECT_EQ(call.client.t->remoteFingerprint(), call.box.t->localFingerprint());
  call.runUntil(call.now + 5 * kS);
  EXPECT_FALSE(call.box.connected());
}

TEST(Transport, DropsDtlsAndSrtpFromAnAddressIceDidNotValidate) {
  Call call;
  call.runUntil(call.now + 10 * kS, [&] { return call.bothConnected(); });
  ASSERT_TRUE(call.bothConnected());
  const auto stranger = *SocketAddress::parse("10.0.0.66:40000");
  // A copy of a genuine SRTP packet, replayed from somewhere else.
  ASSERT_TRUE(call.client.t->sendRtp(rtpPacket(1, 0x1111)));
  auto out = call.client.t->pollOutput();
  auto genuine = std::get<Datagram>(out);
  const auto before = call.box.t->stats().unvalidated;
  call.box.t->handleInput(call.now, stranger, call.box.address, genuine.contents);
  std::vector<uint8_t> dtlsJunk(60, 0);
  dtlsJunk[0] = 22;
  call.box.t->handleInput(call.now, stranger, call.box.address, dtlsJunk);
  call.drain(call.box);
  EXPECT_EQ(call.box.t->stats().unvalidated, before + 2);
  EXPECT_TRUE(call.box.all<transport_event::Rtp>().empty());
  // The same bytes from the validated address are accepted.
  call.box.t->handleInput(call.now, call.client.address, call.box.address, genuine.contents);
  call.drain(call.box);
  EXPECT_EQ(call.box.all<transport_event::Rtp>().size(), 1u);
  // Forged SRTP from the right address fails its tag.
  auto forged = genuine.contents;
  forged[3] ^= 0x55;
  call.box.t->handleInput(call.now, call.client.address, call.box.address, forged);
  call.drain(call.box);
  EXPECT_EQ(call.box.all<transport_event::Rtp>().size(), 1u);
  EXPECT_EQ(call.box.t->stats().srtpRejected, 1u);
}

TEST(Transport, CuttingTheLinkLeadsToDisconnectedAfterTheConsentTimeout) {
  Call call;
  call.runUntil(call.now + 10 * kS, [&] { return call.bothConnected(); });
  ASSERT_TRUE(call.bothConnected());
  call.runUntil(call.now + 40 * kS);
  ASSERT_EQ(call.client.t->iceState(), IceState::Connected);
  call.net.setCutAll(true);
  const Instant cut = call.now;
  call.runUntil(cut + 20 * kS);
  EXPECT_EQ(call.client.t->iceState(), IceState::Connected);
  call.runUntil(cut + 40 * kS);
  EXPECT_EQ(call.client.iceStates().back(), IceState::Disconnected);
  EXPECT_EQ(call.box.iceStates().back(), IceState::Disconnected);
  EXPECT_EQ(call.client.t->sendRtp(rtpPacket(1, 1)).error().kind, TransportErrorKind::NotConnected);
}

TEST(Transport, CloseSendsCloseNotifyAndStops) {
  Call call;
  call.runUntil(call.now + 10 * kS, [&] { return call.bothConnected(); });
  ASSERT_TRUE(call.bothConnected());
  call.client.t->close();
  call.drain(call.client);
  call.runUntil(call.now + kS);
  EXPECT_EQ(call.box.all<transport_event::DtlsClosed>().size(), 1u);
  EXPECT_FALSE(call.client.t->isAlive());
  EXPECT_EQ(call.client.t->sendRtp(rtpPacket(1, 1)).error().kind, TransportErrorKind::Closed);
  EXPECT_EQ(call.client.t->sendApplicationData(std::vector<uint8_t>{1}).error().kind, TransportErrorKind::Closed);
}

}  // namespace
}  // namespace talpontiq::rtc
