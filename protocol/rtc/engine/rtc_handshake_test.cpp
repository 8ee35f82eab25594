// How two engines reach each other: ICE roles, the DTLS flights and what the handshake costs,
// seen on the simulated network.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "protocol/rtc/engine/rtc.h"
#include "protocol/rtc/engine/testing/engine_pair.h"
#include "protocol/rtc/transport/demux.h"
#include "protocol/rtc/transport/srtp.h"
#include "protocol/rtc/transport/stun.h"

namespace talpontiq::rtc {
namespace {

using testing::SimEnginePair;

constexpr int64_t kMs = kNanosPerMilli;

RtcConfig fullIce(RtcConfig c) {
  c.iceLite = false;
  return c;
}

RtcConfig liteIce(RtcConfig c) {
  c.iceLite = true;
  return c;
}

bool connectedAndOpen(SimEnginePair& p) {
  return p.client().connected() && p.box().connected() && p.client().channel() && p.box().channel();
}

std::optional<stun::Message> stunOf(const Datagram& d) {
  if (classifyPacket(d.contents) != PacketKind::Stun) return std::nullopt;
  auto m = stun::parse(d.contents);
  if (!m) return std::nullopt;
  return *m;
}

// ChangeCipherSpec records in a datagram (a flight's records may share one).
int changeCipherSpecs(const Datagram& d) {
  if (classifyPacket(d.contents) != PacketKind::Dtls) return 0;
  int n = 0;
  for (size_t at = 0; at + 13 <= d.contents.size();) {
    n += d.contents[at] == 20;
    at += 13 + (size_t{d.contents[at + 11]} << 8 | d.contents[at + 12]);
  }
  return n;
}

TEST(RtcIceRoles, TheAnswererOfTwoFullAgentsIsControlledFromTheStart) {
  struct Case {
    const char* name;
    bool offererLite;
    bool answererLite;
    bool answererControls;  // as it should from its first check on
  };
  const Case cases[] = {
      {"full offerer, full answerer", false, false, false},
      {"lite offerer, full answerer", true, false, true},
      {"full offerer, lite answerer", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto client = c.offererLite ? liteIce(testing::clientConfig()) : fullIce(testing::clientConfig());
    const auto box = c.answererLite ? liteIce(testing::boxConfig()) : fullIce(testing::boxConfig());
    SimEnginePair pair(client, box, testing::LinkConditions{.delayNanos = 5 * kMs});
    const SocketAddress answerer = pair.box().address;
    size_t requests = 0, roleConflicts = 0;
    std::set<bool> offererControlling, answererControlling;
    pair.setFilter([&](const Datagram& d) {
      const auto m = stunOf(d);
      if (!m) return true;
      if (m->messageClass == stun::MessageClass::ErrorResponse && m->errorCode &&
          m->errorCode->code == stun::kRoleConflict)
        ++roleConflicts;
      if (m->messageClass != stun::MessageClass::Request) return true;
      ++requests;
      (d.source == answerer ? answererControlling : offererControlling).insert(m->iceControlling.has_value());
      return true;
    });
    ASSERT_TRUE(pair.runUntil([&] { return connectedAndOpen(pair); }, 10 * kNanosPerSecond));
    EXPECT_GT(requests, 0u);
    EXPECT_EQ(roleConflicts, 0u);
    if (!c.answererLite) {
      EXPECT_EQ(answererControlling, (std::set<bool>{c.answererControls}));
    }
    if (!c.offererLite) {
      EXPECT_EQ(offererControlling, (std::set<bool>{!c.answererControls}));
    }
  }
}

TEST(RtcDtlsFlights, TheAnswerersFirstFlightIsTakenBeforeTheOfferersNominationCompletes) {
  // Two full agents: the answerer (controlled, DTLS client) sends its ClientHello as soon as it is
  // nominated. The response to the nomination is lost, so the offerer still waits for it when the
  // ClientHello comes in on the pair its first check validated.
  SimEnginePair pair(fullIce(testing::clientConfig()), fullIce(testing::boxConfig()),
                     testing::LinkConditions{.delayNanos = 5 * kMs});
  std::set<stun::TransactionId> nominations;
  int droppedResponses = 0;
  pair.setFilter([&](const Datagram& d) {
    const auto m = stunOf(d);
    if (!m) return true;
    if (m->messageClass == stun::MessageClass::Request && m->useCandidate) nominations.insert(m->transactionId);
    if (m->messageClass == stun::MessageClass::SuccessResponse && nominations.contains(m->transactionId) &&
        droppedResponses == 0) {
      ++droppedResponses;
      return false;
    }
    return true;
  });
  const Instant start = pair.now();
  ASSERT_TRUE(pair.runUntil([&] { return pair.client().connected() && pair.box().connected(); }, 5 * kNanosPerSecond));
  EXPECT_EQ(droppedResponses, 1);
  // A handful of round trips of 10 ms; waiting for the peer's retransmission takes 500 ms and more.
  EXPECT_LT(pair.now() - start, 150 * kMs);
  // The data channel opens on that path before nomination is repeated.
  ASSERT_TRUE(pair.runUntil([&] { return connectedAndOpen(pair); }, 5 * kNanosPerSecond));
  EXPECT_LT(pair.now() - start, 200 * kMs);
  EXPECT_TRUE(pair.client().errors.empty());
  EXPECT_TRUE(pair.box().errors.empty());
}

TEST(RtcDtlsFlights, TheClientsFinalFlightGoesOutOnceOnACleanLink) {
  // The answerer is the DTLS client in both cases; its final flight holds the one ChangeCipherSpec
  // it sends. The server's ChangeCipherSpec and Finished that complete the handshake are no
  // reason to send the flight again.
  for (const bool answererLite : {true, false}) {
    SCOPED_TRACE(answererLite ? "lite answerer" : "full answerer");
    auto box = testing::boxConfig();
    box.iceLite = answererLite;
    SimEnginePair pair(testing::clientConfig(), box, testing::LinkConditions{.delayNanos = 5 * kMs});
    int clientChangeCipherSpecs = 0, serverChangeCipherSpecs = 0;
    const SocketAddress answerer = pair.box().address;
    pair.setFilter([&](const Datagram& d) {
      (d.source == answerer ? clientChangeCipherSpecs : serverChangeCipherSpecs) += changeCipherSpecs(d);
      return true;
    });
    ASSERT_TRUE(pair.runUntil([&] { return connectedAndOpen(pair); }, 10 * kNanosPerSecond));
    pair.advance(2 * kNanosPerSecond);
    EXPECT_EQ(clientChangeCipherSpecs, 1);
    EXPECT_EQ(serverChangeCipherSpecs, 1);
  }
}

TEST(RtcDtlsFlights, TheServerStillAnswersARepeatedFinalFlightOfTheClient) {
  // The server's ChangeCipherSpec and Finished are lost once: the client, not yet connected,
  // retransmits its final flight and the server sends its own again.
  SimEnginePair pair(testing::LinkConditions{.delayNanos = 5 * kMs});
  const SocketAddress server = pair.client().address;
  int dropped = 0, serverChangeCipherSpecs = 0;
  pair.setFilter([&](const Datagram& d) {
    if (d.source != server || changeCipherSpecs(d) == 0) return true;
    ++serverChangeCipherSpecs;
    return dropped++ > 0;
  });
  ASSERT_TRUE(pair.runUntil([&] { return connectedAndOpen(pair); }, 10 * kNanosPerSecond));
  EXPECT_EQ(serverChangeCipherSpecs, 2);
}

TEST(RtcSrtpLibrary, StartsWhenTheEngineIsMadeNotInsideAPacket) {
  // libsrtp is process-wide: look at it from a fresh process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool before = SrtpSession::libraryInitialized();
        auto rtc = Rtc::create(0, testing::clientConfig());
        std::exit(!before && rtc && SrtpSession::libraryInitialized() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talpontiq::rtc
