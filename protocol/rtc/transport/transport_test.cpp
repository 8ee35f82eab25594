#include "protocol/rtc/transport/transport.h"

#include <gtest/gtest.h>

#include "protocol/rtc/testing/transport_pair.h"
#include "protocol/rtc/transport/stun.h"

namespace talpontiq::rtc {
namespace {

using testing::LinkConditions;
using testing::TransportPair;
using testing::TransportPairOptions;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000'000'000;

std::vector<uint8_t> rtpPacket(uint16_t seq, uint32_t ssrc) {
  std::vector<uint8_t> p = {0x80,
                            96,
                            static_cast<uint8_t>(seq >> 8),
                            static_cast<uint8_t>(seq),
                            0,
                            0,
                            0,
                            1,
                            static_cast<uint8_t>(ssrc >> 24),
                            static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8),
                            static_cast<uint8_t>(ssrc)};
  p.resize(200, static_cast<uint8_t>(seq));
  return p;
}

TEST(Transport, ConnectsAndCarriesSrtpAndDataBothWaysOverABadNetwork) {
  struct Case {
    const char* name;
    LinkConditions conditions;
    bool boxIsDtlsServer = false;
  };
  const LinkConditions bad{.loss = 0.2,
                           .duplicate = 0.1,
                           .reorder = 0.2,
                           .delayNanos = 30 * kMs,
                           .jitterNanos = 10 * kMs,
                           .reorderNanos = 40 * kMs,
                           .seed = 7};
  const Case cases[] = {
      {"clean", {}},
      {"loss, duplication, reordering and delay", bad},
      {"box as DTLS server, bad network", bad, true},
  };
  for (const auto& c : cases) {
    TransportPairOptions options;
    options.conditions = c.conditions;
    options.boxIsDtlsServer = c.boxIsDtlsServer;
    TransportPair call(options);
    ASSERT_TRUE(call.connect()) << c.name;
    EXPECT_EQ(call.client().transport->selectedPair(), (IcePair{call.client().address, call.box().address}));
    EXPECT_EQ(call.client().iceStates(), (std::vector{IceState::Checking, IceState::Connected})) << c.name;
    EXPECT_EQ(call.client().transport->remoteFingerprint(), call.box().transport->localFingerprint());

    // 200 packets each way; losses on the link are the link's, what arrives is intact and in
    // the set that was sent.
    for (uint16_t seq = 0; seq < 200; ++seq) {
      ASSERT_TRUE(call.client().transport->sendRtp(rtpPacket(seq, 0x1111)));
      ASSERT_TRUE(call.box().transport->sendRtp(rtpPacket(seq, 0x2222)));
      if (seq % 50 == 0) {
        ASSERT_TRUE(call.client().transport->sendRtcp(std::vector<uint8_t>{0x80, 201, 0, 1, 0, 0, 0x11, 0x11}));
      }
      call.drain(call.client());
      call.drain(call.box());
      call.runUntil(call.now() + 20 * kMs);
    }
    ASSERT_TRUE(call.box().transport->sendApplicationData(std::vector<uint8_t>{'h', 'i'}));
    call.drain(call.box());
    call.runUntil(call.now() + kS);
    const auto atBox = call.box().all<transport_event::Rtp>();
    const auto atClient = call.client().all<transport_event::Rtp>();
    const size_t floor = c.conditions.loss > 0 ? 120 : 200;
    EXPECT_GE(atBox.size(), floor) << c.name;
    EXPECT_GE(atClient.size(), floor) << c.name;
    EXPECT_LE(atBox.size(), 200u) << c.name;  // duplicates are refused as replays
    for (const auto& p : atBox)
      EXPECT_EQ(p.packet, rtpPacket(static_cast<uint16_t>(p.packet[2] << 8 | p.packet[3]), 0x1111));
    EXPECT_FALSE(call.box().all<transport_event::Rtcp>().empty()) << c.name;
    if (c.conditions.loss == 0) {
      ASSERT_EQ(call.client().all<transport_event::ApplicationData>().size(), 1u);
      EXPECT_EQ(call.client().all<transport_event::ApplicationData>()[0].bytes, (std::vector<uint8_t>{'h', 'i'}));
    }
    EXPECT_TRUE(call.client().all<transport_event::Failed>().empty()) << c.name;
  }
}

TEST(Transport, WrongExpectedFingerprintFailsTheHandshake) {
  TransportPairOptions options;
  options.pinWrongFingerprint = true;
  TransportPair call(options);
  call.runUntil(call.now() + 20 * kS, [&] { return !call.client().all<transport_event::Failed>().empty(); });
  const auto failed = call.client().all<transport_event::Failed>();
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(failed[0].error.kind, TransportErrorKind::Dtls);
  EXPECT_EQ(failed[0].error.dtls->kind, DtlsErrorKind::FingerprintMismatch);
  EXPECT_EQ(describe(failed[0].error), "remote certificate does not match the expected fingerprint");
  EXPECT_FALSE(call.client().connected());
  EXPECT_FALSE(call.client().transport->isAlive());
  EXPECT_EQ(call.client().transport->remoteFingerprint(), call.box().transport->localFingerprint());
  call.runUntil(call.now() + 5 * kS);
  EXPECT_FALSE(call.box().connected());
}

TEST(Transport, DropsDtlsAndSrtpFromAnAddressIceDidNotValidate) {
  TransportPair call;
  ASSERT_TRUE(call.connect());
  const auto stranger = *SocketAddress::parse("10.0.0.66:40000");
  // A copy of a genuine SRTP packet, replayed from somewhere else.
  ASSERT_TRUE(call.client().transport->sendRtp(rtpPacket(1, 0x1111)));
  auto out = call.client().transport->pollOutput();
  auto genuine = std::get<Datagram>(out);
  const auto before = call.box().transport->stats().unvalidated;
  call.box().transport->handleInput(call.now(), stranger, call.box().address, genuine.contents);
  std::vector<uint8_t> dtlsJunk(60, 0);
  dtlsJunk[0] = 22;
  call.box().transport->handleInput(call.now(), stranger, call.box().address, dtlsJunk);
  call.drain(call.box());
  EXPECT_EQ(call.box().transport->stats().unvalidated, before + 2);
  EXPECT_TRUE(call.box().all<transport_event::Rtp>().empty());
  // The same bytes from the validated address are accepted.
  call.box().transport->handleInput(call.now(), call.client().address, call.box().address, genuine.contents);
  call.drain(call.box());
  EXPECT_EQ(call.box().all<transport_event::Rtp>().size(), 1u);
  // Forged SRTP from the right address fails its tag.
  auto forged = genuine.contents;
  forged[3] ^= 0x55;
  call.box().transport->handleInput(call.now(), call.client().address, call.box().address, forged);
  call.drain(call.box());
  EXPECT_EQ(call.box().all<transport_event::Rtp>().size(), 1u);
  EXPECT_EQ(call.box().transport->stats().srtpRejected, 1u);
}

TEST(Transport, CuttingTheLinkLeadsToDisconnectedAfterTheConsentTimeout) {
  TransportPair call;
  ASSERT_TRUE(call.connect());
  call.runUntil(call.now() + 40 * kS);
  ASSERT_EQ(call.client().transport->iceState(), IceState::Connected);
  call.network().setCutAll(true);
  const Instant cut = call.now();
  call.runUntil(cut + 20 * kS);
  EXPECT_EQ(call.client().transport->iceState(), IceState::Connected);
  call.runUntil(cut + 40 * kS);
  EXPECT_EQ(call.client().iceStates().back(), IceState::Disconnected);
  EXPECT_EQ(call.box().iceStates().back(), IceState::Disconnected);
  EXPECT_EQ(call.client().transport->sendRtp(rtpPacket(1, 1)).error().kind, TransportErrorKind::NotConnected);
  // Nothing at all leaves a transport that lost consent, whatever its timers do.
  call.network().setCutAll(false);
  const uint64_t sent = call.network().sent();
  call.runUntil(call.now() + 60 * kS);
  EXPECT_EQ(call.network().sent(), sent);
}

TEST(Transport, CloseSendsCloseNotifyAndStops) {
  TransportPair call;
  ASSERT_TRUE(call.connect());
  call.client().transport->close();
  call.drain(call.client());
  call.runUntil(call.now() + kS);
  EXPECT_EQ(call.box().all<transport_event::DtlsClosed>().size(), 1u);
  EXPECT_FALSE(call.client().transport->isAlive());
  EXPECT_EQ(call.client().transport->sendRtp(rtpPacket(1, 1)).error().kind, TransportErrorKind::Closed);
  EXPECT_EQ(call.client().transport->sendApplicationData(std::vector<uint8_t>{1}).error().kind,
            TransportErrorKind::Closed);
}

}  // namespace
}  // namespace talpontiq::rtc

namespace talpontiq::rtc {
namespace {

TEST(Transport, BadDatagramsFromAnyAddressChangeNothing) {
  TransportPair call;
  ASSERT_TRUE(call.connect());
  Transport& box = *call.box().transport;
  const auto selected = box.selectedPair();
  const size_t eventsBefore = call.box().events.size();
  const auto stranger = *SocketAddress::parse("10.0.0.66:40000");

  // A check signed with a guessed password, asking to move the path to the stranger.
  stun::Message hijack;
  hijack.username = box.localCredentials().ufrag + ":" + call.client().transport->localCredentials().ufrag;
  hijack.priority = 0x7fffffff;
  hijack.useCandidate = true;
  hijack.iceControlling = ~uint64_t{0};
  const auto forgedCheck = stun::encode(hijack, "not-the-password-at-all");
  auto badFingerprint = stun::encode(hijack, box.localCredentials().pwd);
  badFingerprint[badFingerprint.size() - 1] ^= 1;
  std::vector<uint8_t> truncatedStun = forgedCheck;
  truncatedStun.resize(30);
  std::vector<uint8_t> dtlsGarbage(80, 0x33);
  dtlsGarbage[0] = 23;
  dtlsGarbage[1] = 0xfe;
  dtlsGarbage[2] = 0xfd;
  std::vector<uint8_t> srtpBadTag = rtpPacket(5, 0x1111);
  std::vector<uint8_t> rtcpGarbage = {0x80, 200, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<std::vector<uint8_t>> datagrams = {{},
                                                       {0},
                                                       truncatedStun,
                                                       forgedCheck,
                                                       badFingerprint,
                                                       dtlsGarbage,
                                                       srtpBadTag,
                                                       rtcpGarbage,
                                                       std::vector<uint8_t>(3000, 0x80),
                                                       std::vector<uint8_t>(2000, 0x00)};
  for (const SocketAddress& from : {stranger, call.client().address}) {
    for (const auto& d : datagrams) {
      box.handleInput(call.now(), from, call.box().address, d);
      call.drain(call.box());
    }
  }
  EXPECT_EQ(box.selectedPair(), selected);
  EXPECT_EQ(call.box().events.size(), eventsBefore);
  EXPECT_TRUE(box.isConnected());

  // The path still works both ways.
  ASSERT_TRUE(call.client().transport->sendRtp(rtpPacket(9, 0x1111)));
  call.drain(call.client());
  call.runUntil(call.now() + 100 * kMs);
  EXPECT_EQ(call.box().all<transport_event::Rtp>().size(), 1u);
}

}  // namespace
}  // namespace talpontiq::rtc
