// The peer against an independent WebRTC implementation (Debian's python3-aiortc) on loopback:
// aiortc answering a client peer's offer, and a box peer answering aiortc's offer of the client's
// sections. Each run is bounded; the helper process is ended by the test.
#include <poll.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/rtc/testing/loopback.h"
#include "protocol/rtc/testing/script_child.h"
#include "protocol/session/peer.h"
#include "protocol/session/testing/scripted_box.h"

namespace talpontiq::session::peer {
namespace {

constexpr Instant kS = 1'000'000'000;

// A peer on its own loopback socket, its events collected.
struct SocketPeer {
  rtc::testing::LoopbackSocket socket;
  std::optional<Peer> peer;
  std::vector<PeerEvent> events;

  explicit SocketPeer(Side side) {
    const SocketAddress local[] = {from_rtc(socket.address())};
    auto p = Peer::create(side, local, rtc::testing::monotonicNow(), {}, rtc_engine(testing::seeded_random(11)));
    if (p) peer.emplace(std::move(*p));
  }
  void pump() {
    while (auto e = peer->pop_event()) {
      if (const auto* t = e->as<PeerEvent::Transmit>()) {
        socket.sendTo(to_rtc(t->datagram.destination), t->datagram.contents);
      } else {
        events.push_back(std::move(*e));
      }
    }
  }
  // Runs the peer on real time until `done` or `within` passes.
  bool run(const std::function<bool()>& done, Instant within) {
    const Instant until = rtc::testing::monotonicNow() + within;
    pump();
    while (!done()) {
      const Instant now = rtc::testing::monotonicNow();
      if (now > until) return false;
      pollfd p{socket.fd(), POLLIN, 0};
      ::poll(&p, 1, 10);
      const Instant t = rtc::testing::monotonicNow();
      socket.receiveAll([&](const rtc::SocketAddress& from, std::span<const uint8_t> bytes) {
        peer->receive(t, Datagram{{bytes.begin(), bytes.end()}, from_rtc(from), from_rtc(socket.address())});
      });
      if (auto next = peer->next_timeout(); next && *next <= t) peer->handle_timeout(t);
      pump();
    }
    return true;
  }
  size_t count(std::string_view name) const {
    size_t n = 0;
    for (const auto& e : events) n += e.name() == name ? 1 : 0;
    return n;
  }
};

// The fingerprint an SDP text names first.
std::array<uint8_t, 32> first_fingerprint(const std::string& sdp) {
  std::array<uint8_t, 32> out{};
  const auto at = sdp.find("a=fingerprint:sha-256 ");
  if (at == std::string::npos) return out;
  auto fp = rtc::Fingerprint::parse("sha-256", sdp.substr(at + 22, 95));
  if (fp && fp->bytes.size() == 32) std::copy(fp->bytes.begin(), fp->bytes.end(), out.begin());
  return out;
}

TEST(PeerAiortc, AiortcAnswersAClientPeer) {
  SocketPeer client(Side::Client);
  ASSERT_TRUE(client.socket.ok() && client.peer);
  const Track all[] = {Track::Camera, Track::Mic, Track::Speaker, Track::Screen};
  auto offer = client.peer->make_offer(all);
  ASSERT_TRUE(offer);
  rtc::testing::ScriptChild aiortc(TAL_RTC_INTEROP_DIR "/aiortc_answerer.py");
  ASSERT_TRUE(aiortc.ok());
  aiortc.send({{"offer", *offer}});
  auto reply = aiortc.wait_for("answer", 30 * kS);
  ASSERT_TRUE(reply) << "aiortc gave no answer";
  if (reply->contains("skip")) GTEST_SKIP() << "aiortc cannot run: " << (*reply)["skip"];
  const std::string answer = (*reply)["answer"];
  ASSERT_TRUE(client.peer->apply_answer(answer, first_fingerprint(answer)));
  // aiortc sends on the camera and mic sections: the client takes both.
  ASSERT_TRUE(client.run(
      [&] { return client.count("ChannelOpen") && client.count("Video") >= 3 && client.count("Audio") >= 10; },
      20 * kS))
      << "connected " << client.count("Connected") << " channel " << client.count("ChannelOpen") << " video "
      << client.count("Video") << " audio " << client.count("Audio");
  EXPECT_EQ(client.count("Connected"), 1u);
  EXPECT_EQ(client.count("EngineFailed"), 0u);
  // aiortc reports the channel it was offered; the peer keeps running meanwhile.
  std::optional<nlohmann::json> stats;
  for (int i = 0; i < 50; ++i) {
    client.run([] { return false; }, 100'000'000);
    stats = aiortc.latest("stats");
    if (stats && (*stats)["stats"]["label"] == "pontiq") break;
  }
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["stats"]["label"], "pontiq");
  aiortc.send({{"stop", true}});
}

TEST(PeerAiortc, ABoxPeerAnswersAiortcOfferingTheClientsSections) {
  SocketPeer box(Side::Box);
  ASSERT_TRUE(box.socket.ok() && box.peer);
  rtc::testing::ScriptChild aiortc(TAL_SESSION_INTEROP_DIR "/aiortc_offerer.py");
  ASSERT_TRUE(aiortc.ok());
  auto reply = aiortc.wait_for("offer", 30 * kS);
  ASSERT_TRUE(reply) << "aiortc made no offer";
  if (reply->contains("skip")) GTEST_SKIP() << "aiortc cannot run: " << (*reply)["skip"];
  // aiortc 1.4 offers its data channel in the legacy form (DTLS/SCTP with a=sctpmap); the engine
  // speaks the current one, which aiortc also reads.
  std::string offer = (*reply)["offer"];
  const std::pair<std::string_view, std::string_view> legacy[] = {
      {" DTLS/SCTP 5000\r\n", " UDP/DTLS/SCTP webrtc-datachannel\r\n"},
      {"a=sctpmap:5000 webrtc-datachannel 65535\r\n", "a=sctp-port:5000\r\n"}};
  for (const auto& [from, to] : legacy)
    if (auto at = offer.find(from); at != std::string::npos) offer.replace(at, from.size(), to);
  auto answer = box.peer->accept_offer(offer, first_fingerprint(offer));
  ASSERT_TRUE(answer) << error::describe(answer.error());
  aiortc.send({{"answer", *answer}});
  box.peer->drain();
  box.pump();
  EXPECT_TRUE(box.peer->mids().speaker && box.peer->mids().screen && box.peer->mids().camera && box.peer->mids().mic);
  // aiortc sends on its speaker and screen sections: the box takes both, and nothing else.
  ASSERT_TRUE(
      box.run([&] { return box.count("ChannelOpen") && box.count("Video") >= 3 && box.count("Audio") >= 10; }, 20 * kS))
      << "connected " << box.count("Connected") << " channel " << box.count("ChannelOpen") << " video "
      << box.count("Video") << " audio " << box.count("Audio");
  EXPECT_EQ(box.count("EngineFailed"), 0u);
  ASSERT_TRUE(box.run([&] { return box.count("ChannelData") >= 1; }, 5 * kS)) << [&] {
    std::string names;
    for (const auto& e : box.events)
      if (e.name() != "Video" && e.name() != "Audio") names += std::string(e.name()) + " ";
    return names;
  }();
  ASSERT_TRUE(box.peer->send_on_channel(std::vector<uint8_t>{'h', 'i'}));
  box.pump();
  const Instant until = rtc::testing::monotonicNow() + 5 * kS;
  std::optional<nlohmann::json> stats;
  while (rtc::testing::monotonicNow() < until) {
    box.run([] { return false; }, 200'000'000);
    stats = aiortc.latest("stats");
    if (stats && (*stats)["stats"]["messages"] >= 1) break;
  }
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["stats"]["channel_open"], true);
  EXPECT_GE((*stats)["stats"]["messages"], 1);
  aiortc.send({{"stop", true}});
}

}  // namespace
}  // namespace talpontiq::session::peer
