#include "protocol/rtc/sctp/association.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>

#include "protocol/rtc/sctp/dcep.h"
#include "protocol/rtc/sctp/packet.h"
#include "protocol/rtc/sctp/testing/sctp_pair.h"

namespace talpontiq::rtc::sctp {
namespace {

using tal::base::testing::LinkConditions;
using testing::Endpoint;
using testing::SctpPair;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1000 * kMs;

LinkConditions clean(uint64_t seed = 1) {
  LinkConditions c;
  c.delayNanos = 5 * kMs;
  c.seed = seed;
  return c;
}

LinkConditions lossy(uint64_t seed) {
  LinkConditions c;
  c.loss = 0.02;
  c.reorder = 0.05;
  c.duplicate = 0.01;
  c.delayNanos = 10 * kMs;
  c.jitterNanos = 2 * kMs;
  c.reorderNanos = 15 * kMs;
  c.seed = seed;
  return c;
}

template <typename T>
std::vector<T> take(Endpoint& e) {
  std::vector<T> out;
  for (auto it = e.events.begin(); it != e.events.end();) {
    if (auto* v = std::get_if<T>(&*it)) {
      out.push_back(std::move(*v));
      it = e.events.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

template <typename T>
bool has(const Endpoint& e) {
  for (const auto& ev : e.events)
    if (std::holds_alternative<T>(ev)) return true;
  return false;
}

std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  DIR* d = opendir("/proc/self/task");
  if (!d) return names;
  while (dirent* ent = readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + ent->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  closedir(d);
  return names;
}

// Both sides connected, and a channel opened by the client.
struct Opened {
  explicit Opened(LinkConditions ab = clean(1), LinkConditions ba = clean(2), int64_t start = SctpPair::kStart)
      : pair(ab, ba, start) {
    pair.connect();
    EXPECT_TRUE(pair.runUntil([&] { return has<Connected>(pair.a) && has<Connected>(pair.b); }, 30 * kSecond));
    auto id = pair.a.association->openChannel(pair.now, "pontiq");
    EXPECT_TRUE(id.has_value());
    channel = id.value_or(0);
    EXPECT_TRUE(pair.runUntil([&] { return has<ChannelOpen>(pair.a) && has<ChannelOpen>(pair.b); }, 30 * kSecond));
    take<Connected>(pair.a);
    take<Connected>(pair.b);
    auto openA = take<ChannelOpen>(pair.a);
    auto openB = take<ChannelOpen>(pair.b);
    EXPECT_EQ(openA.size(), 1u);
    EXPECT_EQ(openB.size(), 1u);
    if (!openB.empty()) {
      EXPECT_EQ(openB[0].label, "pontiq");
      EXPECT_EQ(openB[0].id, channel);
    }
  }
  SctpPair pair;
  ChannelId channel = 0;
};

TEST(Association, OpensAChannelAndCarriesMessagesBothWaysWithoutAThreadOfItsOwn) {
  const auto before = threadNames();
  Opened o;
  auto& p = o.pair;
  EXPECT_EQ(o.channel % 2, 0) << "the DTLS client opens on even streams";

  const std::vector<uint8_t> hello{1, 2, 3};
  ASSERT_EQ(p.a.association->send(p.now, o.channel, hello), true);
  ASSERT_EQ(p.b.association->send(p.now, o.channel, std::vector<uint8_t>{}), true);
  ASSERT_TRUE(p.runUntil([&] { return has<ChannelData>(p.a) && has<ChannelData>(p.b); }, 5 * kSecond));
  auto atB = take<ChannelData>(p.b);
  auto atA = take<ChannelData>(p.a);
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(atB[0].bytes, hello);
  EXPECT_TRUE(atB[0].binary);
  ASSERT_EQ(atA.size(), 1u);
  EXPECT_TRUE(atA[0].bytes.empty()) << "an empty message stays empty";

  EXPECT_LE(p.a.largestPacket, Config{}.mtu);
  EXPECT_LE(p.b.largestPacket, Config{}.mtu);
  EXPECT_EQ(threadNames(), before) << "the association must not start threads";
}

std::vector<uint8_t> fromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Association, AnswersAnInitFromAnotherImplementation) {
  // An INIT as another SCTP stack sends it for a data channel (ports 5000, with its
  // extension parameters), checksum included.
  const auto init = fromHex(
      "1388138800000000b00bbeca0100005ac3d0f3ad00020000000a08009806ecb980000004c0000004800800"
      "09c00fc1808200000080020024a592f68994d2ab810580ec62fbe79c60ace0e0f3be50500419f30e256c85"
      "dd8480040006000100008003000680c10000");
  const uint32_t carried = init[8] | init[9] << 8 | init[10] << 16 | static_cast<uint32_t>(init[11]) << 24;
  EXPECT_EQ(packetChecksum(init), carried);

  auto a = Association::create(SctpPair::serverConfig(), SctpPair::kStart);
  ASSERT_TRUE(a);
  (*a)->handleInput(SctpPair::kStart, init);
  auto out = (*a)->pollOutput();
  ASSERT_TRUE(std::holds_alternative<Transmit>(out));
  const auto& ack = std::get<Transmit>(out).packet;
  ASSERT_GE(ack.size(), 16u);
  EXPECT_EQ(std::vector<uint8_t>(ack.begin() + 4, ack.begin() + 8), (std::vector<uint8_t>{0xc3, 0xd0, 0xf3, 0xad}))
      << "answered with the initiator's tag";
  EXPECT_EQ(ack[12], 2) << "INIT ACK";
  EXPECT_EQ(packetChecksum(ack), ack[8] | ack[9] << 8 | ack[10] << 16 | static_cast<uint32_t>(ack[11]) << 24);

  auto corrupted = init;
  corrupted[20] ^= 1;
  auto b = Association::create(SctpPair::serverConfig(), SctpPair::kStart);
  (*b)->handleInput(SctpPair::kStart, corrupted);
  EXPECT_TRUE(std::holds_alternative<Timeout>((*b)->pollOutput())) << "a bad checksum is dropped";
}

TEST(Association, LargeMessagesAndTheNegotiatedLimit) {
  Opened o;
  auto& p = o.pair;
  auto& a = *p.a.association;
  EXPECT_EQ(a.maxSendableMessage(), 65536u) << "what the remote accepts when it announced nothing";
  std::vector<uint8_t> big(65537, 7);
  auto tooBig = a.send(p.now, o.channel, big);
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_EQ(tooBig.error().code, ErrorCode::MessageTooLarge);

  a.setRemoteMaxMessageSize(262144);
  big.resize(262144);
  std::iota(big.begin(), big.end(), uint8_t{0});
  ASSERT_EQ(a.send(p.now, o.channel, big), true);
  ASSERT_TRUE(p.runUntil([&] { return has<ChannelData>(p.b); }, 10 * kSecond));
  auto got = take<ChannelData>(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, big);
}

TEST(Association, PacketsStayWithinTheConfiguredSize) {
  for (uint16_t mtu : {uint16_t{576}, uint16_t{1191}, uint16_t{1500}}) {
    Config ca = SctpPair::clientConfig();
    Config cb = SctpPair::serverConfig();
    ca.mtu = cb.mtu = mtu;
    SctpPair p(clean(1), clean(2), SctpPair::kStart, ca, cb);
    p.connect();
    ASSERT_TRUE(p.runUntil([&] { return has<Connected>(p.a) && has<Connected>(p.b); }, 10 * kSecond));
    auto id = p.a.association->openChannel(p.now, "pontiq");
    ASSERT_TRUE(id);
    std::vector<uint8_t> big(20000);
    std::iota(big.begin(), big.end(), uint8_t{3});
    ASSERT_EQ(p.a.association->send(p.now, *id, big), true);
    ASSERT_TRUE(p.runUntil([&] { return has<ChannelData>(p.b); }, 10 * kSecond));
    EXPECT_EQ(take<ChannelData>(p.b).at(0).bytes, big) << mtu;
    EXPECT_LE(p.a.largestPacket, mtu);
    EXPECT_GE(p.a.largestPacket + 4, mtu) << "full packets use the room they have";
  }
}

TEST(Association, MessagesAboveOurLimitAreDroppedAndTheNextStillArrives) {
  Config small = SctpPair::serverConfig();
  small.maxMessageSize = 4096;
  SctpPair p(clean(1), clean(2), SctpPair::kStart, SctpPair::clientConfig(), small);
  p.connect();
  ASSERT_TRUE(p.runUntil([&] { return has<Connected>(p.a) && has<Connected>(p.b); }, 10 * kSecond));
  auto id = p.a.association->openChannel(p.now, "pontiq");
  ASSERT_TRUE(id);
  p.a.association->setRemoteMaxMessageSize(0);  // the sender ignores what we announced
  ASSERT_EQ(p.a.association->send(p.now, *id, std::vector<uint8_t>(100000, 1)), true);
  ASSERT_EQ(p.a.association->send(p.now, *id, std::vector<uint8_t>(4096, 2)), true);
  ASSERT_TRUE(p.runUntil([&] { return has<ChannelData>(p.b); }, 10 * kSecond));
  p.runUntil([] { return false; }, kSecond);
  auto got = take<ChannelData>(p.b);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].bytes, std::vector<uint8_t>(4096, 2));
}

TEST(Association, FullSendBufferRefusesInsteadOfGrowing) {
  Config tight = SctpPair::clientConfig();
  tight.sendBufferSize = 64 * 1024;
  SctpPair p(clean(1), clean(2), SctpPair::kStart, tight, SctpPair::serverConfig());
  p.connect();
  ASSERT_TRUE(p.runUntil([&] { return has<Connected>(p.a) && has<Connected>(p.b); }, 10 * kSecond));
  auto id = p.a.association->openChannel(p.now, "pontiq");
  ASSERT_TRUE(id);
  const std::vector<uint8_t> msg(16 * 1024, 3);
  int accepted = 0;
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    auto r = p.a.association->send(p.now, *id, msg);
    ASSERT_TRUE(r.has_value());
    if (*r)
      ++accepted;
    else
      refused = true;
  }
  EXPECT_TRUE(refused);
  EXPECT_LE(accepted, 5);
  // Once the remote has acknowledged, there is room again and everything accepted arrives.
  ASSERT_TRUE(p.runUntil([&] { return p.b.events.size() >= static_cast<size_t>(accepted) + 1; }, 10 * kSecond));
  EXPECT_EQ(p.a.association->send(p.now, *id, msg), true);
}

TEST(Association, ChannelCloseIsNotAnAssociationEnd) {
  Opened o;
  auto& p = o.pair;
  ASSERT_TRUE(p.a.association->closeChannel(p.now, o.channel));
  EXPECT_FALSE(p.a.association->hasChannel(o.channel));
  auto late = p.a.association->send(p.now, o.channel, std::vector<uint8_t>{1});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().code, ErrorCode::ChannelClosing);
  ASSERT_TRUE(p.runUntil([&] { return has<ChannelClosed>(p.a) && has<ChannelClosed>(p.b); }, 10 * kSecond));
  EXPECT_EQ(take<ChannelClosed>(p.a).at(0).id, o.channel);
  EXPECT_EQ(take<ChannelClosed>(p.b).at(0).id, o.channel);
  EXPECT_TRUE(p.a.association->alive());
  EXPECT_TRUE(p.b.association->alive());

  // The association still opens new channels.
  auto again = p.b.association->openChannel(p.now, "second");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again % 2, 1) << "the DTLS server opens on odd streams";
  ASSERT_TRUE(p.runUntil([&] { return has<ChannelOpen>(p.a) && has<ChannelOpen>(p.b); }, 10 * kSecond));
  EXPECT_EQ(take<ChannelOpen>(p.a).at(0).label, "second");
}

TEST(Association, BothSidesClosingAtOnceAndTheStreamIsReused) {
  Opened o;
  auto& p = o.pair;
  ASSERT_EQ(p.b.association->send(p.now, o.channel, std::vector<uint8_t>(3000, 1)), true);
  ASSERT_TRUE(p.a.association->closeChannel(p.now, o.channel));
  ASSERT_TRUE(p.b.association->closeChannel(p.now, o.channel));
  ASSERT_TRUE(p.runUntil([&] { return has<ChannelClosed>(p.a) && has<ChannelClosed>(p.b); }, 10 * kSecond));
  p.runUntil([] { return false; }, kSecond);
  EXPECT_EQ(take<ChannelClosed>(p.a).size(), 1u);
  EXPECT_EQ(take<ChannelClosed>(p.b).size(), 1u);
  EXPECT_EQ(take<ChannelData>(p.a).size(), 1u) << "data sent before the close still arrives";

  EXPECT_FALSE(p.a.association->hasChannel(o.channel));
  EXPECT_FALSE(p.b.association->hasChannel(o.channel));
  auto again = p.a.association->openChannel(p.now, "again");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, o.channel) << "both directions were reset, so the stream is free";
  ASSERT_TRUE(p.runUntil([&] { return has<ChannelOpen>(p.b); }, 10 * kSecond));
  ASSERT_EQ(p.a.association->send(p.now, *again, std::vector<uint8_t>{7}), true);
  ASSERT_TRUE(p.runUntil([&] { return has<ChannelData>(p.b); }, 10 * kSecond));
  EXPECT_EQ(take<ChannelData>(p.b).at(0).bytes, std::vector<uint8_t>{7});
}

// The verification tag the remote expects, taken from a packet on its way there.
std::vector<uint8_t> abortFor(const std::vector<uint8_t>& towardsIt) {
  std::vector<uint8_t> abort(towardsIt.begin(), towardsIt.begin() + 12);
  std::swap(abort[0], abort[2]);
  std::swap(abort[1], abort[3]);
  abort.insert(abort.end(), {6, 0, 0, 4});
  fillChecksum(abort);
  return abort;
}

TEST(Association, RemoteAbortAndRestartAreFailures) {
  {
    Opened o;
    auto& p = o.pair;
    std::vector<uint8_t> towardsB;
    p.a.tap = [&](const std::vector<uint8_t>& packet) { towardsB = packet; };
    ASSERT_EQ(p.a.association->send(p.now, o.channel, std::vector<uint8_t>{1}), true);
    p.flush();
    ASSERT_FALSE(towardsB.empty());
    // Addressed the wrong way round (our own tag) it is not for b: ignored.
    auto misaddressed = towardsB;
    misaddressed.resize(12);
    misaddressed.insert(misaddressed.end(), {6, 0, 0, 4});
    fillChecksum(misaddressed);
    p.a.association->handleInput(p.now, misaddressed);
    EXPECT_TRUE(p.a.association->alive());
    p.b.association->handleInput(p.now, abortFor(towardsB));
    p.flush();
    ASSERT_TRUE(has<AssociationFailed>(p.b));
    EXPECT_EQ(take<AssociationFailed>(p.b).at(0).reason, "the remote aborted the association");
  }
  {
    Opened o;
    auto& p = o.pair;
    // The remote comes back as a new association on the same link: ours cannot go on.
    p.b.association = std::move(*Association::create(SctpPair::serverConfig(), p.now));
    p.b.events.clear();
    p.b.association->connect(p.now);
    p.flush();
    ASSERT_TRUE(p.runUntil([&] { return has<AssociationFailed>(p.a); }, 10 * kSecond));
    EXPECT_EQ(take<AssociationFailed>(p.a).at(0).reason, "the remote restarted the association");
  }
}

TEST(Association, OrderlyShutdownReachesBothSides) {
  Opened o;
  auto& p = o.pair;
  ASSERT_EQ(p.a.association->send(p.now, o.channel, std::vector<uint8_t>(5000, 9)), true);
  p.a.association->close(p.now);
  ASSERT_TRUE(p.runUntil([&] { return has<AssociationClosed>(p.a) && has<AssociationClosed>(p.b); }, 30 * kSecond));
  EXPECT_EQ(take<ChannelData>(p.b).size(), 1u) << "queued data goes out before the shutdown";
  EXPECT_FALSE(has<AssociationFailed>(p.a));
  EXPECT_FALSE(has<AssociationFailed>(p.b));
  EXPECT_FALSE(p.a.association->alive());
  EXPECT_FALSE(p.b.association->alive());
}

TEST(Association, CutLinkIsReportedAsFailure) {
  Opened o;
  auto& p = o.pair;
  p.aToB.setCut(true);
  p.bToA.setCut(true);
  ASSERT_EQ(p.a.association->send(p.now, o.channel, std::vector<uint8_t>(100, 1)), true);
  ASSERT_TRUE(p.runUntil([&] { return has<AssociationFailed>(p.a); }, 600 * kSecond));
  EXPECT_LT(p.now - SctpPair::kStart, 120 * kSecond) << "noticed within a couple of minutes";
  EXPECT_FALSE(has<ChannelClosed>(p.a)) << "a lost association is not a closed channel";
  EXPECT_FALSE(has<AssociationClosed>(p.a));
  EXPECT_FALSE(p.a.association->alive());
  EXPECT_EQ(take<AssociationFailed>(p.a).at(0).reason, "the remote stopped answering");
  auto r = p.a.association->send(p.now, o.channel, std::vector<uint8_t>{1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, ErrorCode::NotConnected);
}

TEST(Association, RemoteThatNeverAnswersFailsToConnect) {
  SctpPair p(clean(1), clean(2));
  p.aToB.setCut(true);
  p.bToA.setCut(true);
  p.connect();
  ASSERT_TRUE(p.runUntil([&] { return has<AssociationFailed>(p.a); }, 600 * kSecond));
  EXPECT_FALSE(has<Connected>(p.a));
}

// A deterministic message of 1 to 16 KiB for each index.
std::vector<uint8_t> message(uint32_t i) {
  const size_t size = 1 + (static_cast<size_t>(i) * 2654435761u) % (16 * 1024);
  std::vector<uint8_t> m(size);
  uint32_t x = i * 2246822519u + 1;
  for (auto& byte : m) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    byte = static_cast<uint8_t>(x);
  }
  return m;
}

// Sends `total` messages from a to b as fast as the send buffer allows and checks each on
// arrival; gives the number received in order.
struct Stream {
  Stream(SctpPair& pair, ChannelId channel, uint32_t count) : p(pair), id(channel), total(count) {}
  void pushAndCheck() {
    while (next < total) {
      if (pending.empty()) pending = message(next);
      auto r = p.a.association->send(p.now, id, pending);
      ASSERT_TRUE(r.has_value()) << describe(r.error());
      if (!*r) break;
      pending.clear();
      ++next;
    }
    while (!p.b.events.empty()) {
      Event ev = std::move(p.b.events.front());
      p.b.events.pop_front();
      auto* d = std::get_if<ChannelData>(&ev);
      if (!d) continue;
      ASSERT_EQ(d->id, id);
      ASSERT_EQ(d->bytes, message(received)) << "message " << received;
      ++received;
    }
  }
  SctpPair& p;
  ChannelId id;
  uint32_t total;
  uint32_t next = 0;
  uint32_t received = 0;
  std::vector<uint8_t> pending;
};

TEST(Association, TenThousandMessagesInOrderOverALossyLinkAlongsideASecondPair) {
  Opened first(lossy(11), lossy(12));
  Opened second(lossy(21), lossy(22), first.pair.now);
  Stream s1(first.pair, first.channel, 10000);
  Stream s2(second.pair, second.channel, 2000);
  ASSERT_TRUE(testing::runTogether(
      {&first.pair, &second.pair},
      [&] {
        s1.pushAndCheck();
        s2.pushAndCheck();
        return ::testing::Test::HasFatalFailure() || (s1.received == s1.total && s2.received == s2.total);
      },
      3600 * kSecond));
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  EXPECT_GT(first.pair.aToB.dropped(), 0u) << "the link did lose packets";

  // Clean close on both sides of both pairs: channel first, then the association.
  for (Opened* o : {&first, &second}) {
    auto& p = o->pair;
    ASSERT_TRUE(p.a.association->closeChannel(p.now, o->channel));
    ASSERT_TRUE(p.runUntil([&] { return has<ChannelClosed>(p.a) && has<ChannelClosed>(p.b); }, 60 * kSecond));
    p.b.association->close(p.now);
    ASSERT_TRUE(p.runUntil([&] { return has<AssociationClosed>(p.a) && has<AssociationClosed>(p.b); }, 120 * kSecond));
    EXPECT_FALSE(has<AssociationFailed>(p.a));
    EXPECT_FALSE(has<AssociationFailed>(p.b));
  }
}

// Stands for a remote whose reader stops taking messages for a while: its SACKs announce a
// closed window, and what a probes with is dropped unread, each probe answered by the last SACK
// again. With `answering` false the remote goes silent instead.
struct BusyReader {
  explicit BusyReader(SctpPair& pair) : p(pair) {
    p.b.filter = [this](std::vector<uint8_t>& packet) {
      forEachChunk(packet, [&](size_t at) {
        if (packet[at] != 3 || !holding) return;
        packet[at + 8] = packet[at + 9] = packet[at + 10] = packet[at + 11] = 0;  // a_rwnd
        fillChecksum(packet);
        lastSack = packet;
      });
      return true;
    };
    p.a.filter = [this](std::vector<uint8_t>& packet) {
      if (!holding) return true;
      bool data = false;
      forEachChunk(packet, [&](size_t at) { data = data || packet[at] == 0; });
      if (!data) return answering;
      ++probes;
      if (answering && !lastSack.empty()) p.bToA.send(p.now, lastSack);
      return false;
    };
  }
  template <typename F>
  static void forEachChunk(const std::vector<uint8_t>& packet, F&& f) {
    for (size_t at = 12; at + 4 <= packet.size();) {
      const size_t length = size_t{packet[at + 2]} << 8 | packet[at + 3];
      if (length < 4) return;
      f(at);
      at += (length + 3) & ~size_t{3};
    }
  }
  SctpPair& p;
  bool holding = false;
  bool answering = true;
  int probes = 0;
  std::vector<uint8_t> lastSack;
};

TEST(Association, AClosedWindowLastsAsLongAsTheRemoteKeepsAcknowledging) {
  for (const bool answering : {true, false}) {
    SCOPED_TRACE(answering ? "the remote keeps acknowledging" : "the remote goes silent");
    Opened o;
    auto& p = o.pair;
    BusyReader reader(p);
    Stream s(p, o.channel, 400);
    ASSERT_TRUE(p.runUntil(
        [&] {
          s.pushAndCheck();
          return ::testing::Test::HasFatalFailure() || s.received >= 20;
        },
        60 * kSecond));
    reader.holding = true;
    reader.answering = answering;
    p.bToA.setCut(!answering);
    // Far longer than the error limit's worth of backed-off probes (about a minute and a half).
    p.runUntil(
        [&] {
          if (has<AssociationFailed>(p.a)) return true;
          s.pushAndCheck();
          return ::testing::Test::HasFatalFailure();
        },
        300 * kSecond);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (!answering) {
      ASSERT_TRUE(has<AssociationFailed>(p.a));
      EXPECT_EQ(take<AssociationFailed>(p.a).at(0).reason, "the remote stopped answering");
      continue;
    }
    EXPECT_GT(reader.probes, 11) << "the window stayed closed through many probes";
    ASSERT_TRUE(p.a.association->alive());
    EXPECT_LT(s.received, s.total);
    reader.holding = false;
    ASSERT_TRUE(p.runUntil(
        [&] {
          s.pushAndCheck();
          return ::testing::Test::HasFatalFailure() || s.received == s.total;
        },
        600 * kSecond));
    EXPECT_FALSE(has<AssociationFailed>(p.a));
    EXPECT_FALSE(has<AssociationFailed>(p.b));
  }
}

TEST(Association, PairsOnTheirOwnThreadsShareNothing) {
  // Each association is plain state of its owner: two owners on two threads need no lock.
  auto run = [](uint64_t seed, bool* ok) {
    Opened o(lossy(seed), lossy(seed + 1));
    Stream s(o.pair, o.channel, 300);
    *ok = o.pair.runUntil(
        [&] {
          s.pushAndCheck();
          return ::testing::Test::HasFatalFailure() || s.received == s.total;
        },
        600 * kSecond);
  };
  bool ok1 = false;
  bool ok2 = false;
  std::thread t1(run, 31, &ok1);
  std::thread t2(run, 41, &ok2);
  t1.join();
  t2.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
}

TEST(Association, MalformedInputIsDroppedAndTheAssociationCarriesOn) {
  Opened o;
  auto& p = o.pair;
  const std::vector<std::vector<uint8_t>> junk = {
      {}, {1, 2, 3}, std::vector<uint8_t>(12, 0), std::vector<uint8_t>(16, 0xff), std::vector<uint8_t>(70000, 0)};
  for (const auto& j : junk) p.b.association->handleInput(p.now, j);
  ASSERT_EQ(p.a.association->send(p.now, o.channel, std::vector<uint8_t>{4}), true);
  ASSERT_TRUE(p.runUntil([&] { return has<ChannelData>(p.b); }, 5 * kSecond));
  EXPECT_TRUE(p.b.association->alive());
}

TEST(Association, CallsBeforeConnectingAreRefused) {
  auto a = Association::create(SctpPair::clientConfig(), SctpPair::kStart);
  ASSERT_TRUE(a);
  auto open = (*a)->openChannel(SctpPair::kStart, "pontiq");
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().code, ErrorCode::NotConnected);
  EXPECT_EQ(describe(open.error()), "the SCTP association is not connected");
  auto o = (*a)->pollOutput();
  ASSERT_TRUE(std::holds_alternative<Timeout>(o));
  EXPECT_EQ(std::get<Timeout>(o).at, Timeout::kNever);
}

}  // namespace
}  // namespace talpontiq::rtc::sctp
