#include "protocol/session/peer.h"

#include <gtest/gtest.h>

#include "protocol/session/sdp_checker.h"
#include "protocol/session/testing/scripted_box.h"
#include "protocol/session/testing/scripted_engine.h"

namespace talpontiq::session::peer {
namespace {

using testing::EngineScript;
namespace ev = rtc::rtc_event;

constexpr Instant kNow = 1'000'000'000'000;

SocketAddress v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  return SocketAddress::v4({a, b, c, d}, port);
}
const SocketAddress kLocal = v4(127, 0, 0, 1, 40000);
const SocketAddress kRemote = v4(127, 0, 0, 1, 50000);

struct Fixture {
  std::shared_ptr<EngineScript> script = std::make_shared<EngineScript>();
  std::shared_ptr<diag::RecordingSink> sink = std::make_shared<diag::RecordingSink>();

  std::expected<Peer, SessionError> make(Side side, std::vector<SocketAddress> candidates = {kLocal}) {
    return Peer::create(side, candidates, kNow, diag::Diag(sink), testing::scripted_engine(script));
  }
  Peer made(Side side) {
    auto p = make(side);
    EXPECT_TRUE(p) << (p ? "" : error::describe(p.error()));
    return std::move(*p);
  }
  // Queues engine outputs and lets the peer drain them.
  void feed(Peer& p, std::vector<std::expected<rtc::RtcOutput, rtc::RtcError>> outputs) {
    for (auto& o : outputs) script->outputs.push_back(std::move(o));
    p.drain();
  }
};

rtc::RtcOutput event(rtc::RtcEvent e) {
  return rtc::RtcOutput{std::move(e)};
}

std::vector<std::string> names(Peer& p) {
  std::vector<std::string> out;
  while (auto e = p.pop_event()) out.emplace_back(e->name());
  return out;
}

// The client's media ids come from its offer: camera "0", mic "1", speaker "2", screen "3".
Peer client_with_offer(Fixture& f) {
  Peer p = f.made(Side::Client);
  const error::Track all[] = {Track::Camera, Track::Mic, Track::Speaker, Track::Screen};
  EXPECT_TRUE(p.make_offer(all));
  return p;
}

// The box learns the same ids from the engine's media-added reports.
Peer box_with_media(Fixture& f) {
  Peer p = f.made(Side::Box);
  f.feed(p, {event(ev::MediaAdded{"0", rtc::MediaKind::Video, rtc::Direction::SendOnly}),
             event(ev::MediaAdded{"1", rtc::MediaKind::Audio, rtc::Direction::SendOnly}),
             event(ev::MediaAdded{"2", rtc::MediaKind::Audio, rtc::Direction::RecvOnly}),
             event(ev::MediaAdded{"3", rtc::MediaKind::Video, rtc::Direction::RecvOnly}),
             event(ev::MediaAdded{"4", rtc::MediaKind::Video, rtc::Direction::RecvOnly}),
             event(ev::MediaAdded{"5", rtc::MediaKind::Audio, rtc::Direction::SendRecv})});
  return p;
}

TEST(Peer, LocalCandidates) {
  struct Case {
    const char* name;
    std::vector<SocketAddress> candidates;
    bool ok;
    std::vector<std::pair<std::string, std::string>> skipped;  // address, reason
  };
  const Case cases[] = {
      {"unspecified only", {v4(0, 0, 0, 0, 5000)}, false, {{"0.0.0.0:5000", "unspecified address"}}},
      {"multicast only", {v4(224, 0, 0, 1, 5000)}, false, {{"224.0.0.1:5000", "multicast address"}}},
      {"one usable, one not", {v4(224, 0, 0, 1, 5000), kLocal}, true, {{"224.0.0.1:5000", "multicast address"}}},
      {"none at all", {}, false, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto p = f.make(Side::Client, c.candidates);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(p.error(), SessionError{SessionError::NoLocalCandidates{}}) << c.name;
    }
    const auto skipped = f.sink->named("pontiq.candidate.skipped");
    ASSERT_EQ(skipped.size(), c.skipped.size()) << c.name;
    for (size_t i = 0; i < skipped.size(); ++i) {
      EXPECT_EQ(*skipped[i].field("address"), c.skipped[i].first) << c.name;
      EXPECT_EQ(*skipped[i].field("reason"), c.skipped[i].second) << c.name;
    }
  }
}

TEST(Peer, CreationFailsOnAFaultOrAForeignFingerprint) {
  {
    Fixture f;
    f.script->throw_in = "create";
    EXPECT_EQ(f.make(Side::Box).error(), SessionError{SessionError::Internal{}});
  }
  {
    Fixture f;
    f.script->local = rtc::Fingerprint{"sha-1", std::vector<uint8_t>(20, 1)};
    EXPECT_EQ(f.make(Side::Box).error(), SessionError{SessionError::Internal{}});
  }
  {
    Fixture f;
    f.script->internal_in = "add_local_candidate";
    EXPECT_EQ(f.make(Side::Box).error(), SessionError{SessionError::Internal{}});
  }
}

TEST(Peer, ReceiveChecksSizeFormAndAddressBeforeTheEngineSeesIt) {
  auto dtls = [](size_t n) {
    std::vector<uint8_t> b(n, 0);
    b[0] = 22;
    return b;
  };
  struct Case {
    const char* name;
    Datagram datagram;
    bool kill_first;
    Receipt receipt;
    size_t handed;
  };
  const Case cases[] = {
      {"2048 bytes", {dtls(2048), kRemote, kLocal}, false, Receipt::Delivered, 1},
      {"2049 bytes", {dtls(2049), kRemote, kLocal}, false, Receipt::TooLarge, 0},
      {"not a known kind", {std::vector<uint8_t>(40, 0xff), kRemote, kLocal}, false, Receipt::Unparseable, 0},
      {"for another address", {dtls(100), kRemote, v4(127, 0, 0, 1, 40001)}, false, Receipt::Unaccepted, 0},
      {"dead peer", {dtls(100), kRemote, kLocal}, true, Receipt::Dead, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    Peer p = f.made(Side::Client);
    if (c.kill_first) p.close();
    EXPECT_EQ(p.receive(kNow, c.datagram), c.receipt) << c.name;
    EXPECT_EQ(f.script->inputs.size(), c.handed) << c.name;
  }
}

TEST(Peer, InputErrorsAreFatalOnlyWhenTheEngineDied) {
  Fixture f;
  Peer p = f.made(Side::Client);
  f.script->refuse_input = true;
  const Datagram d{std::vector<uint8_t>(20, 22), kRemote, kLocal};
  EXPECT_EQ(p.receive(kNow, d), Receipt::Delivered);
  EXPECT_EQ(f.sink->count("pontiq.engine.input_refused"), 1u);
  EXPECT_FALSE(p.dead());
  f.script->alive = false;
  EXPECT_EQ(p.receive(kNow, d), Receipt::Delivered);
  EXPECT_EQ(names(p), std::vector<std::string>{"EngineFailed"});
  EXPECT_TRUE(p.dead());
}

TEST(Peer, OnlyTheFirstPontiqChannelIsHeld) {
  Fixture f;
  Peer p = f.made(Side::Box);
  f.feed(p,
         {event(ev::ChannelOpen{1, "other"}), event(ev::ChannelData{1, true, {1}}), event(ev::ChannelOpen{2, "pontiq"}),
          event(ev::ChannelOpen{3, "pontiq"}), event(ev::ChannelData{3, true, {3}}),
          event(ev::ChannelData{2, true, {2}}), event(ev::ChannelClose{3}), event(ev::ChannelClose{1})});
  auto e1 = p.pop_event();
  ASSERT_TRUE(e1 && e1->as<PeerEvent::ChannelOpen>());
  auto e2 = p.pop_event();
  ASSERT_TRUE(e2 && e2->as<PeerEvent::ChannelData>());
  EXPECT_EQ(e2->as<PeerEvent::ChannelData>()->bytes, std::vector<uint8_t>{2});
  EXPECT_FALSE(p.pop_event());

  // Writes go to the held channel; a channel the engine forgot is not live.
  EXPECT_EQ(p.send_on_channel(std::vector<uint8_t>{9}).error(), SessionError{SessionError::NotLive{}});
  f.script->channels = {2};
  EXPECT_EQ(p.send_on_channel(std::vector<uint8_t>{9}), true);
  f.script->channel_accepts = false;
  EXPECT_EQ(p.send_on_channel(std::vector<uint8_t>{9}), false);

  f.feed(p, {event(ev::ChannelClose{2})});
  EXPECT_EQ(names(p), std::vector<std::string>{"PeerClosed"});
  EXPECT_EQ(p.send_on_channel(std::vector<uint8_t>{9}).error(), SessionError{SessionError::NotLive{}});
}

TEST(Peer, MediaIsAcceptedOnlyOnTheSidesReceivingTracks) {
  auto video = [](rtc::Mid mid, size_t size = 10) {
    return event(ev::MediaData{std::move(mid), rtc::MediaKind::Video, 102, 9000, 90000, true, false, 0,
                               std::vector<uint8_t>(size, 1)});
  };
  auto audio = [](rtc::Mid mid, size_t size = 10) {
    return event(ev::MediaData{std::move(mid), rtc::MediaKind::Audio, 111, 960, 48000, false, true, 0,
                               std::vector<uint8_t>(size, 2)});
  };
  struct Case {
    const char* name;
    Side side;
    rtc::RtcOutput output;
    std::string delivered;  // the event's name, or empty when dropped
  };
  const Case cases[] = {
      {"client: camera video", Side::Client, video("0"), "Video"},
      {"client: video on the screen track", Side::Client, video("3"), ""},
      {"client: video on the mic track", Side::Client, video("1"), ""},
      {"client: mic audio", Side::Client, audio("1"), "Audio"},
      {"client: audio on the speaker track", Side::Client, audio("2"), ""},
      {"client: unknown media id", Side::Client, video("9"), ""},
      {"box: screen video", Side::Box, video("3"), "Video"},
      {"box: video on the camera track", Side::Box, video("0"), ""},
      {"box: speaker audio", Side::Box, audio("2"), "Audio"},
      {"box: audio on the mic track", Side::Box, audio("1"), ""},
      {"box: video on the second screen-like section", Side::Box, video("4"), ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    Peer p = c.side == Side::Client ? client_with_offer(f) : box_with_media(f);
    f.feed(p, {c.output});
    auto e = p.pop_event();
    EXPECT_EQ(e ? std::string(e->name()) : std::string(), c.delivered) << c.name;
  }
}

TEST(Peer, BoxLearnsItsMidsByDirection) {
  Fixture f;
  Peer p = box_with_media(f);
  EXPECT_EQ(p.mids().camera, "0");
  EXPECT_EQ(p.mids().mic, "1");
  EXPECT_EQ(p.mids().speaker, "2");
  EXPECT_EQ(p.mids().screen, "3");  // the later "4" does not replace it
}

TEST(Peer, FrameAndPacketLimits) {
  struct Case {
    rtc::MediaKind kind;
    size_t size;
    bool delivered;
    const char* diagnostic;
  };
  const Case cases[] = {
      {rtc::MediaKind::Video, kMaxVideoFrameBytes, true, nullptr},
      {rtc::MediaKind::Video, kMaxVideoFrameBytes + 1, false, "pontiq.media.oversized_frame"},
      {rtc::MediaKind::Audio, kMaxAudioPacketBytes, true, nullptr},
      {rtc::MediaKind::Audio, kMaxAudioPacketBytes + 1, false, "pontiq.media.oversized_packet"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Peer p = client_with_offer(f);
    const bool video = c.kind == rtc::MediaKind::Video;
    f.feed(p, {event(ev::MediaData{video ? "0" : "1", c.kind, video ? uint8_t{102} : uint8_t{111}, 0x12345678,
                                   video ? 90000u : 48000u, true, true, 0, std::vector<uint8_t>(c.size, 7)})});
    auto e = p.pop_event();
    EXPECT_EQ(e.has_value(), c.delivered) << c.size;
    if (c.delivered && video) {
      const auto* v = e->as<PeerEvent::Video>();
      ASSERT_TRUE(v);
      EXPECT_EQ(v->frame.size(), c.size);
      EXPECT_EQ(v->rtp_timestamp, 0x12345678u);
      EXPECT_TRUE(v->keyframe);
    }
    if (c.diagnostic) {
      ASSERT_EQ(f.sink->count(c.diagnostic), 1u);
      EXPECT_EQ(*f.sink->named(c.diagnostic)[0].field("size"), std::to_string(c.size));
    }
  }
}

TEST(Peer, PollErrorsAreRetriedSevenTimes) {
  for (int errors : {7, 8}) {
    Fixture f;
    Peer p = f.made(Side::Client);
    std::vector<std::expected<rtc::RtcOutput, rtc::RtcError>> outs;
    for (int i = 0; i < errors; ++i) outs.push_back(std::unexpected(rtc::RtcError{rtc::RtcErrorKind::Media, "x"}));
    f.feed(p, std::move(outs));
    EXPECT_EQ(f.sink->count("pontiq.engine.poll_refused"), 7u) << errors;
    if (errors == 7) {
      EXPECT_FALSE(p.dead());
      EXPECT_FALSE(p.has_events());
    } else {
      EXPECT_TRUE(p.dead());
      auto e = p.pop_event();
      ASSERT_TRUE(e && e->as<PeerEvent::EngineFailed>());
      EXPECT_EQ(e->as<PeerEvent::EngineFailed>()->text, "media error: x");
      EXPECT_FALSE(p.pop_event());
    }
  }
}

TEST(Peer, ASctpFailureClosesThePeerAndCountsAsAPollError) {
  Fixture f;
  Peer p = f.made(Side::Client);
  f.feed(p, {std::unexpected(rtc::RtcError{rtc::RtcErrorKind::Sctp, "abort"})});
  EXPECT_EQ(names(p), std::vector<std::string>{"PeerClosed"});
  EXPECT_EQ(f.sink->count("pontiq.engine.poll_refused"), 1u);
  EXPECT_FALSE(p.dead());

  // An engine that did not survive it fails at once.
  f.script->alive = false;
  f.feed(p, {std::unexpected(rtc::RtcError{rtc::RtcErrorKind::Transport, "ice"})});
  EXPECT_EQ(names(p), std::vector<std::string>{"EngineFailed"});
}

TEST(Peer, AFaultInAnyCallFailsThePeerOnce) {
  struct Case {
    const char* call;
    bool by_internal_error;
    bool without_text;
    std::function<void(Peer&)> act;
  };
  const Datagram d{std::vector<uint8_t>(20, 22), kRemote, kLocal};
  const std::vector<uint8_t> unit{0, 0, 0, 1, 0x65};
  const Case cases[] = {
      {"poll_output", false, false, [](Peer& p) { p.drain(); }},
      {"poll_output", true, false, [](Peer& p) { p.drain(); }},
      {"poll_output", false, true, [](Peer& p) { p.drain(); }},
      {"handle_input", false, false, [&](Peer& p) { p.receive(kNow, d); }},
      {"handle_input", true, false, [&](Peer& p) { p.receive(kNow, d); }},
      {"parse_input", false, false, [&](Peer& p) { p.receive(kNow, d); }},
      {"handle_timeout", false, false, [](Peer& p) { p.handle_timeout(kNow); }},
      {"write", false, false, [&](Peer& p) { (void)p.write(Track::Screen, "3", kNow, 0, 90000, unit); }},
      {"write", true, false, [&](Peer& p) { (void)p.write(Track::Screen, "3", kNow, 0, 90000, unit); }},
      {"request_keyframe", false, false, [](Peer& p) { (void)p.request_keyframe(); }},
      {"channel_write", false, false, [](Peer& p) { (void)p.send_on_channel(std::vector<uint8_t>{1}); }},
      {"is_alive", false, false, [](Peer& p) { p.drain(); }},
  };
  for (const auto& c : cases) {
    Fixture f;
    Peer p = client_with_offer(f);
    f.script->writers["3"] = {rtc::h264Codec(102, 103, "42e028")};
    f.script->writers["0"] = {rtc::h264Codec(102, 103, "42e028")};
    f.script->channels = {1};
    f.feed(p, {event(ev::ChannelOpen{1, "pontiq"})});
    (void)names(p);
    if (std::string(c.call) == "is_alive")
      f.script->outputs.push_back(std::unexpected(rtc::RtcError{rtc::RtcErrorKind::Media, "x"}));
    (c.by_internal_error ? f.script->internal_in : f.script->throw_in) = c.call;
    f.script->throw_without_text = c.without_text;
    c.act(p);
    const std::string label = std::string(c.call) + (c.by_internal_error ? " (internal)" : "");
    EXPECT_TRUE(p.dead()) << label;
    auto e = p.pop_event();
    ASSERT_TRUE(e && e->as<PeerEvent::EngineFailed>()) << label;
    EXPECT_EQ(e->as<PeerEvent::EngineFailed>()->text, "engine panic") << label;
    EXPECT_FALSE(p.pop_event()) << label;
    const auto panics = f.sink->named("pontiq.engine.panic");
    ASSERT_EQ(panics.size(), 1u) << label;
    const std::string expected = c.without_text        ? "non-string panic payload"
                                 : c.by_internal_error ? std::string("caught in ") + c.call
                                                       : std::string("scripted fault in ") + c.call;
    EXPECT_EQ(*panics[0].field("error"), expected) << label;
    // Dead for good: nothing more is asked of the engine, and nothing more is reported.
    f.script->throw_in.clear();
    f.script->internal_in.clear();
    EXPECT_EQ(p.receive(kNow, d), Receipt::Dead) << label;
    p.handle_timeout(kNow);
    p.close();
    EXPECT_FALSE(p.pop_event()) << label;
  }
}

TEST(Peer, CloseSendsNothingBeforeTheLinkConnected) {
  Fixture f;
  Peer p = f.made(Side::Client);
  p.close();
  EXPECT_TRUE(p.dead());
  EXPECT_EQ(f.script->closes, 0);
  EXPECT_EQ(f.script->disconnects, 1);
  EXPECT_FALSE(p.has_events());
  p.close();
  EXPECT_EQ(f.script->disconnects, 1);
  EXPECT_FALSE(p.has_events());
}

TEST(Peer, CloseOfAConnectedPeerDrainsWhatClosingProducedButReportsNoEvent) {
  Fixture f;
  Peer p = f.made(Side::Client);
  f.feed(p, {event(ev::Connected{})});
  EXPECT_EQ(names(p), std::vector<std::string>{"Connected"});
  f.script->outputs.push_back(rtc::RtcOutput{rtc::RtcTransmit{rtc::Datagram{to_rtc(kLocal), to_rtc(kRemote), {1, 2}}}});
  f.script->outputs.push_back(event(ev::Closed{}));  // the engine's report of our own close
  p.close();
  EXPECT_EQ(f.script->closes, 1);
  const auto sent = p.take_transmits();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination, kRemote);
  EXPECT_FALSE(p.has_events());
}

TEST(Peer, WritesUseTheFirstAcceptedPayloadType) {
  Fixture f;
  Peer p = client_with_offer(f);
  const std::vector<uint8_t> bytes{0, 0, 1, 0x65};
  EXPECT_EQ(p.write(Track::Screen, "3", kNow, 0, 90000, bytes).error(), SessionError{SessionError::Closed{}});
  f.script->writers["3"] = {};
  EXPECT_EQ(p.write(Track::Screen, "3", kNow, 0, 90000, bytes).error(),
            SessionError{SessionError::NotNegotiated{Track::Screen}});
  auto h264 = rtc::h264Codec(102, 103, "42e028");
  auto second = rtc::h264Codec(104, 105, "42e01f");
  f.script->writers["3"] = {h264, second};
  ASSERT_TRUE(p.write(Track::Screen, "3", kNow, 4500, 90000, bytes));
  ASSERT_EQ(f.script->written.size(), 1u);
  EXPECT_EQ(f.script->written[0].payload_type, 102);
  EXPECT_EQ(f.script->written[0].time.value, 4500u);
  EXPECT_EQ(f.script->written[0].time.rate, 90000u);
  f.script->writers["3"] = {second, h264};
  ASSERT_TRUE(p.write(Track::Screen, "3", kNow, 0, 90000, bytes));
  EXPECT_EQ(f.script->written[1].payload_type, 104);
}

TEST(Peer, KeyframeRequestsPerSide) {
  struct Case {
    Side side;
    rtc::Mid requested;  // the media id the remote asked a keyframe of
    bool reported;
    rtc::Mid own_request;  // the track our request_keyframe asks for
  };
  const Case cases[] = {
      {Side::Client, "3", true, "0"},
      {Side::Client, "0", false, "0"},
      {Side::Box, "0", true, "3"},
      {Side::Box, "3", false, "3"},
  };
  for (const auto& c : cases) {
    Fixture f;
    Peer p = c.side == Side::Client ? client_with_offer(f) : box_with_media(f);
    f.feed(p, {event(ev::KeyframeRequest{c.requested, rtc::KeyframeRequestKind::Pli})});
    EXPECT_EQ(names(p), c.reported ? std::vector<std::string>{"KeyframeRequested"} : std::vector<std::string>{});
    EXPECT_EQ(p.request_keyframe().error(), SessionError{SessionError::Closed{}});
    f.script->writers[c.own_request] = {rtc::h264Codec(102, 103, "42e028")};
    ASSERT_TRUE(p.request_keyframe());
    EXPECT_EQ(f.script->keyframe_requests, std::vector<rtc::Mid>{c.own_request});
  }
  // Without a camera section the client has nothing to ask.
  Fixture f;
  Peer p = f.made(Side::Client);
  EXPECT_EQ(p.request_keyframe().error(), SessionError{SessionError::NotNegotiated{Track::Camera}});
}

TEST(Peer, ConnectionEventsAndTransmits) {
  Fixture f;
  Peer p = f.made(Side::Client);
  f.feed(p, {rtc::RtcOutput{rtc::RtcTransmit{rtc::Datagram{to_rtc(kLocal), to_rtc(kRemote), {1}}}},
             event(ev::IceConnectionStateChange{rtc::IceState::Checking}), event(ev::Connected{}),
             rtc::RtcOutput{rtc::RtcTransmit{rtc::Datagram{to_rtc(kLocal), to_rtc(kRemote), {2}}}},
             event(ev::IceConnectionStateChange{rtc::IceState::Disconnected}), event(ev::Closed{})});
  EXPECT_TRUE(p.connected());
  const auto sent = p.take_transmits();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].contents, std::vector<uint8_t>{2});
  EXPECT_EQ(sent[0].source, kLocal);
  EXPECT_EQ(names(p), (std::vector<std::string>{"Connected", "IceDisconnected", "PeerClosed"}));
}

TEST(Peer, AddressesCrossIntact) {
  const SocketAddress addrs[] = {kLocal,
                                 SocketAddress::v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443)};
  for (const auto& a : addrs) EXPECT_EQ(from_rtc(to_rtc(a)), a);
}

TEST(PeerOnTheEngine, TheClientOffersExactlyItsTwoCodecsAndTheBoxLearnsItsMids) {
  auto client =
      Peer::create(Side::Client, std::vector<SocketAddress>{kLocal}, kNow, {}, rtc_engine(testing::seeded_random(1)));
  ASSERT_TRUE(client);
  const Track all[] = {Track::Camera, Track::Mic, Track::Speaker, Track::Screen};
  auto text = client->make_offer(all);
  ASSERT_TRUE(text) << error::describe(text.error());
  ASSERT_TRUE(sdp::summarize(*text));
  auto offer = rtc::SdpOffer::fromSdpString(*text);
  ASSERT_TRUE(offer);
  size_t media = 0;
  for (const auto& m : offer->description.media) {
    if (m.type == rtc::sdp::MediaType::Video) {
      ASSERT_EQ(m.rtpFormats.size(), 2u);
      EXPECT_EQ(m.rtpFormats[0].payloadType, 102);
      EXPECT_EQ(m.rtpFormats[0].encoding, "H264");
      EXPECT_EQ(m.rtpFormats[0].clockRate, 90000u);
      EXPECT_NE(m.rtpFormats[0].parameters.find("profile-level-id=42e028"), std::string::npos);
      EXPECT_NE(m.rtpFormats[0].parameters.find("packetization-mode=1"), std::string::npos);
      EXPECT_EQ(m.rtpFormats[1].payloadType, 103);
      EXPECT_EQ(m.rtpFormats[1].encoding, "rtx");
      EXPECT_EQ(m.rtpFormats[1].parameters, "apt=102");
      ++media;
    } else if (m.type == rtc::sdp::MediaType::Audio) {
      ASSERT_EQ(m.rtpFormats.size(), 1u);
      EXPECT_EQ(m.rtpFormats[0].payloadType, 111);
      EXPECT_EQ(m.rtpFormats[0].encoding, "opus");
      EXPECT_EQ(m.rtpFormats[0].clockRate, 48000u);
      EXPECT_EQ(m.rtpFormats[0].channels, 2u);
      EXPECT_EQ(m.rtpFormats[0].parameters, "minptime=10;stereo=0;useinbandfec=1");
      ++media;
    }
  }
  EXPECT_EQ(media, 4u);

  auto box =
      Peer::create(Side::Box, std::vector<SocketAddress>{kRemote}, kNow, {}, rtc_engine(testing::seeded_random(2)));
  ASSERT_TRUE(box);
  auto answer = box->accept_offer(*text, client->own_fingerprint());
  ASSERT_TRUE(answer) << error::describe(answer.error());
  box->drain();
  EXPECT_EQ(box->mids().camera, client->mids().camera);
  EXPECT_EQ(box->mids().mic, client->mids().mic);
  EXPECT_EQ(box->mids().speaker, client->mids().speaker);
  EXPECT_EQ(box->mids().screen, client->mids().screen);
  EXPECT_TRUE(client->apply_answer(*answer, box->own_fingerprint()));
  EXPECT_EQ(client->apply_answer(*answer, box->own_fingerprint()).error(),
            SessionError{SessionError::Engine{"no offer is pending"}});
}

}  // namespace
}  // namespace talpontiq::session::peer
