#include "protocol/rtc/engine/rtc.h"

#include <gtest/gtest.h>

#include "protocol/rtc/engine/testing/engine_pair.h"
#include "protocol/session/sdp_checker.h"

namespace talpontiq::rtc {
namespace {

using testing::EngineEnd;
using testing::SimEnginePair;

constexpr int64_t kSecond = kNanosPerSecond;

const std::vector<testing::FixtureUnit>& accessUnits() {
  return testing::fixtureAccessUnits();
}

std::unique_ptr<Rtc> engine(RtcConfig c, const char* address) {
  auto rtc = Rtc::create(0, std::move(c));
  EXPECT_TRUE(rtc) << rtc.error();
  EXPECT_TRUE((*rtc)->addLocalCandidate(*SocketAddress::parse(address)));
  return std::move(*rtc);
}

std::vector<std::string> lines(const std::string& text, std::string_view prefix) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    const auto line = text.substr(start, end - start);
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
    start = end + 2;
  }
  return out;
}

TEST(RtcOfferAnswer, OfferAndAnswerPassTheSessionCheckerWithTheConfiguredCodecs) {
  auto client = engine(testing::clientConfig(), "127.0.0.1:40000");
  auto box = engine(testing::boxConfig(), "127.0.0.1:50000");
  std::string offer, answer;
  const auto mids = testing::negotiate(*client, *box, &offer, &answer);
  ASSERT_TRUE(mids);

  const auto o = session::sdp::summarize(offer);
  ASSERT_TRUE(o) << o.error() << "\n" << offer;
  using session::sdp::Direction;
  using session::sdp::MediaKind;
  using session::sdp::Section;
  EXPECT_EQ(o->sections, (std::vector<Section>{{MediaKind::Video, Direction::RecvOnly},
                                               {MediaKind::Audio, Direction::RecvOnly},
                                               {MediaKind::Audio, Direction::SendOnly},
                                               {MediaKind::Video, Direction::SendOnly}}));
  EXPECT_TRUE(o->data_channel);
  ASSERT_FALSE(o->fingerprints.empty());
  EXPECT_TRUE(
      std::equal(o->fingerprints[0].begin(), o->fingerprints[0].end(), client->localFingerprint().bytes.begin()));

  const auto a = session::sdp::summarize(answer);
  ASSERT_TRUE(a) << a.error() << "\n" << answer;
  EXPECT_EQ(a->sections, (std::vector<Section>{{MediaKind::Video, Direction::SendOnly},
                                               {MediaKind::Audio, Direction::SendOnly},
                                               {MediaKind::Audio, Direction::RecvOnly},
                                               {MediaKind::Video, Direction::RecvOnly}}));
  EXPECT_TRUE(a->data_channel);

  // Exactly the two codecs, as configured, in each of the two texts.
  for (const auto* text : {&offer, &answer}) {
    EXPECT_EQ(lines(*text, "a=rtpmap:").size(), 2u * 2 + 2 * 1) << *text;  // video: H264 + rtx; audio: opus
    EXPECT_EQ(lines(*text, "a=rtpmap:102 ")[0], "a=rtpmap:102 H264/90000");
    EXPECT_EQ(lines(*text, "a=fmtp:102 ")[0],
              "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e028");
    EXPECT_EQ(lines(*text, "a=rtpmap:103 ")[0], "a=rtpmap:103 rtx/90000");
    EXPECT_EQ(lines(*text, "a=fmtp:103 ")[0], "a=fmtp:103 apt=102");
    EXPECT_EQ(lines(*text, "a=rtpmap:111 ")[0], "a=rtpmap:111 opus/48000/2");
    EXPECT_EQ(lines(*text, "a=fmtp:111 ")[0], "a=fmtp:111 minptime=10;stereo=0;useinbandfec=1");
    EXPECT_EQ(lines(*text, "a=rtcp-fb:102 ").size(), 2u * 3);  // nack, nack pli, ccm fir per video section
    EXPECT_EQ(lines(*text, "a=rtcp-mux").size(), 4u);
    EXPECT_EQ(lines(*text, "a=group:BUNDLE ").size(), 1u);
    EXPECT_EQ(lines(*text, "a=sctp-port:5000").size(), 1u);
  }
  EXPECT_EQ(lines(offer, "a=setup:actpass").size(), 5u);
  EXPECT_EQ(lines(answer, "a=setup:active").size(), 5u);
  EXPECT_EQ(lines(answer, "a=ice-lite").size(), 1u);
  EXPECT_TRUE(lines(offer, "a=ice-lite").empty());

  // Payload types: the first configured one the remote accepted.
  auto screen = client->writer(mids->screen);
  ASSERT_TRUE(screen);
  ASSERT_EQ(screen->payloadParams().size(), 1u);
  EXPECT_EQ(screen->payloadParams()[0].payloadType, 102);
  EXPECT_EQ(screen->payloadParams()[0].rtxPayloadType, 103);
  auto speaker = client->writer(mids->speaker);
  ASSERT_TRUE(speaker);
  EXPECT_EQ(speaker->payloadParams()[0].payloadType, 111);
}

TEST(RtcOfferAnswer, TheBoxReportsEachSectionAsMediaAddedWithItsDirection) {
  SimEnginePair pair;
  const auto added = pair.box().all<rtc_event::MediaAdded>();
  ASSERT_EQ(added.size(), 4u);
  const auto& m = pair.mids();
  EXPECT_EQ(added[0].mid, m.camera);
  EXPECT_EQ(added[0].kind, MediaKind::Video);
  EXPECT_EQ(added[0].direction, Direction::SendOnly);
  EXPECT_EQ(added[1].mid, m.mic);
  EXPECT_EQ(added[1].direction, Direction::SendOnly);
  EXPECT_EQ(added[2].mid, m.speaker);
  EXPECT_EQ(added[2].direction, Direction::RecvOnly);
  EXPECT_EQ(added[3].mid, m.screen);
  EXPECT_EQ(added[3].kind, MediaKind::Video);
  EXPECT_EQ(added[3].direction, Direction::RecvOnly);
}

TEST(RtcOfferAnswer, RefusesWhatCannotBeApplied) {
  auto client = engine(testing::clientConfig(), "127.0.0.1:40000");
  EXPECT_FALSE(client->createOffer()) << "nothing staged, no offer";
  client->addMedia(MediaKind::Video, Direction::SendOnly);
  auto offer = client->createOffer();
  ASSERT_TRUE(offer);

  // An answer with another number of sections.
  auto box = engine(testing::boxConfig(), "127.0.0.1:50000");
  auto answer = box->acceptOffer(offer->first);
  ASSERT_TRUE(answer) << answer.error();
  auto tooMany = *answer;
  tooMany.description.media.push_back(tooMany.description.media[0]);
  auto r = client->acceptAnswer(std::move(offer->second), tooMany);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RtcErrorKind::Negotiation);

  // A second offer to the same box.
  auto again = box->acceptOffer(offer->first);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, RtcErrorKind::Negotiation);

  // An answer whose DTLS role is actpass, and one without ICE credentials.
  auto client2 = engine(testing::clientConfig(), "127.0.0.1:40001");
  client2->addMedia(MediaKind::Audio, Direction::SendOnly);
  auto offer2 = client2->createOffer();
  auto bad = *answer;
  bad.description.media[0].setup = sdp::Setup::ActPass;
  EXPECT_EQ(client2->acceptAnswer(std::move(offer2->second), bad).error().kind, RtcErrorKind::Negotiation);

  // Unreadable text.
  EXPECT_EQ(SdpAnswer::fromSdpString("v=1\r\n").error().kind, RtcErrorKind::Sdp);
}

TEST(RtcOfferAnswer, AnOfferWithoutACommonCodecIsAnsweredWithTheSectionRefused) {
  auto client = engine(testing::clientConfig(), "127.0.0.1:40000");
  client->addMedia(MediaKind::Video, Direction::SendOnly);
  client->addMedia(MediaKind::Audio, Direction::SendOnly);
  auto offer = client->createOffer();
  ASSERT_TRUE(offer);
  auto onlyVp8 = offer->first;
  auto& video = onlyVp8.description.media[0];
  video.rtpFormats = {{96, "VP8", 90000, 0, "", {}}};
  video.formats = {"96"};
  auto box = engine(testing::boxConfig(), "127.0.0.1:50000");
  auto answer = box->acceptOffer(onlyVp8);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->description.media[0].port, 0);
  EXPECT_EQ(answer->description.media[0].type, sdp::MediaType::Video);
  EXPECT_NE(answer->description.media[1].port, 0);
  EXPECT_FALSE(box->writer(answer->description.media[0].mid));
}

TEST(RtcOfferAnswer, H264IsMatchedByItsWholeProfileAndTheAnswerCarriesTheOfferedOne) {
  struct Case {
    const char* offered;                // the offer's fmtp line for H.264
    std::optional<std::string> answer;  // the answer's profile-level-id; none: the section is refused
  };
  const Case cases[] = {
      // Both allow level asymmetry: the answer names the level we receive (4.0).
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", "42e028"},
      // Without it both use the lower level.
      {"packetization-mode=1;profile-level-id=42e01f", "42e01f"},
      {"packetization-mode=1;profile-level-id=42e032", "42e028"},
      // Constrained Baseline written with Main's profile_idc and constraint_set1: the offer's form is kept.
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4de01f", "4de028"},
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42C01F", "42c028"},
      // Same profile_idc, other profiles: Baseline, Main, Constrained High.
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", std::nullopt},
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f", std::nullopt},
      {"level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640c1f", std::nullopt},
      {"packetization-mode=1", std::nullopt},  // Baseline level 1 by default
      {"level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    auto client = engine(testing::clientConfig(), "127.0.0.1:40000");
    const Mid video = client->addMedia(MediaKind::Video, Direction::SendRecv);
    client->addMedia(MediaKind::Audio, Direction::SendRecv);
    auto offer = client->createOffer();
    ASSERT_TRUE(offer);
    auto& formats = offer->first.description.media[0].rtpFormats;
    for (auto& f : formats)
      if (f.encoding == "H264") f.parameters = c.offered;
    auto box = engine(testing::boxConfig(), "127.0.0.1:50000");
    auto answer = box->acceptOffer(offer->first);
    ASSERT_TRUE(answer) << answer.error();
    const auto& section = answer->description.media[0];
    if (!c.answer) {
      EXPECT_EQ(section.port, 0);
      continue;
    }
    ASSERT_NE(section.port, 0);
    ASSERT_FALSE(section.rtpFormats.empty());
    const std::string answered = section.rtpFormats[0].parameters;
    EXPECT_EQ(answered, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" + *c.answer);

    // Each side's sender sees what the other side announced.
    ASSERT_TRUE(client->acceptAnswer(std::move(offer->second), *answer));
    EXPECT_EQ(client->writer(video)->remoteFormatParameters(102), answered);
    EXPECT_EQ(box->writer(video)->remoteFormatParameters(102), std::string(c.offered));
    EXPECT_FALSE(box->writer(video)->remoteFormatParameters(55));
  }
}

TEST(RtcCandidates, RefusesUnusableAddresses) {
  auto rtc = *Rtc::create(0, testing::clientConfig());
  for (const char* a : {"0.0.0.0:1", "224.0.0.1:1", "255.255.255.255:1", "169.254.1.1:1", "[fe80::1]:1"})
    EXPECT_FALSE(rtc->addLocalCandidate(*SocketAddress::parse(a))) << a;
  EXPECT_TRUE(rtc->addLocalCandidate(*SocketAddress::parse("192.168.1.2:4000")));
}

// --- a connected pair on the simulated network --------------------------------------------------

bool connectedAndOpen(SimEnginePair& p) {
  return p.client().connected() && p.box().connected() && p.client().channel() && p.box().channel();
}

TEST(RtcEngine, ConnectsAndCarriesMediaAndChannelMessagesBothWays) {
  SimEnginePair pair(testing::LinkConditions{.delayNanos = 5 * kNanosPerMilli});
  ASSERT_TRUE(pair.runUntil([&] { return connectedAndOpen(pair); }, 10 * kSecond));
  EXPECT_EQ(pair.client().channel(), pair.box().channel());
  EXPECT_EQ(pair.client().all<rtc_event::ChannelOpen>()[0].label, "pontiq");
  EXPECT_EQ(pair.box().all<rtc_event::ChannelOpen>()[0].label, "pontiq");
  const auto& mids = pair.mids();
  auto& client = *pair.client().rtc;
  auto& box = *pair.box().rtc;

  // Screen video from the client and camera video from the box: the same units both ways.
  const auto units = accessUnits();
  ASSERT_GE(units.size(), 8u);
  for (size_t i = 0; i < units.size(); ++i) {
    const MediaTime t{i * 3000, 90000};
    ASSERT_TRUE(client.writer(mids.screen)->write(102, pair.now(), t, units[i].bytes));
    ASSERT_TRUE(box.writer(mids.camera)->write(102, pair.now(), t, units[i].bytes));
    pair.drainBoth();
    pair.advance(33 * kNanosPerMilli);
  }
  // Opus both ways: speaker from the client, mic from the box.
  for (uint32_t i = 0; i < 50; ++i) {
    std::vector<uint8_t> packet(80 + i, static_cast<uint8_t>(i));
    ASSERT_TRUE(client.writer(mids.speaker)->write(111, pair.now(), MediaTime{i * 960ull, 48000}, packet));
    ASSERT_TRUE(box.writer(mids.mic)->write(111, pair.now(), MediaTime{i * 960ull, 48000}, packet));
    pair.drainBoth();
    pair.advance(20 * kNanosPerMilli);
  }
  // Channel messages both ways.
  const ChannelId ch = *pair.client().channel();
  for (int i = 0; i < 20; ++i) {
    std::vector<uint8_t> msg(100 + i * 500, static_cast<uint8_t>(i));
    ASSERT_TRUE(*client.channelWrite(ch, msg));
    ASSERT_TRUE(*box.channelWrite(ch, msg));
  }
  pair.drainBoth();
  pair.advance(1 * kSecond);

  for (auto* side : {&pair.client(), &pair.box()}) {
    const bool isClient = side == &pair.client();
    std::vector<rtc_event::MediaData> video, audio;
    for (auto& d : side->all<rtc_event::MediaData>()) (d.kind == MediaKind::Video ? video : audio).push_back(d);
    ASSERT_EQ(video.size(), units.size()) << (isClient ? "client" : "box");
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(video[i].mid, isClient ? mids.camera : mids.screen);
      EXPECT_EQ(video[i].data, units[i].bytes) << i;
      EXPECT_EQ(video[i].keyframe, units[i].keyframe) << i;
      EXPECT_TRUE(video[i].contiguous);
      EXPECT_EQ(video[i].clockRate, 90000u);
      EXPECT_EQ(video[i].payloadType, 102);
    }
    EXPECT_EQ(video[1].rtpTime - video[0].rtpTime, 3000u);
    ASSERT_EQ(audio.size(), 50u);
    for (uint32_t i = 0; i < 50; ++i) {
      EXPECT_EQ(audio[i].mid, isClient ? mids.mic : mids.speaker);
      EXPECT_EQ(audio[i].data, std::vector<uint8_t>(80 + i, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(audio[1].rtpTime - audio[0].rtpTime, 960u);
    const auto data = side->all<rtc_event::ChannelData>();
    ASSERT_EQ(data.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(data[i].data, std::vector<uint8_t>(100 + i * 500, static_cast<uint8_t>(i)));
    EXPECT_TRUE(side->errors.empty()) << side->errors.front();
  }
}

TEST(RtcEngine, KeyframeRequestsChannelCloseAndCloseReachTheOtherSide) {
  SimEnginePair pair;
  ASSERT_TRUE(pair.runUntil([&] { return connectedAndOpen(pair); }, 10 * kSecond));
  const auto& mids = pair.mids();
  auto& client = *pair.client().rtc;
  auto& box = *pair.box().rtc;
  // A keyframe request needs the remote's source, which each side learns from the description.
  ASSERT_TRUE(client.writer(mids.camera)->requestKeyframe());
  ASSERT_TRUE(box.writer(mids.screen)->requestKeyframe(KeyframeRequestKind::Fir));
  pair.drainBoth();
  ASSERT_TRUE(pair.runUntil(
      [&] {
        return !pair.box().all<rtc_event::KeyframeRequest>().empty() &&
               !pair.client().all<rtc_event::KeyframeRequest>().empty();
      },
      1 * kSecond));
  EXPECT_EQ(pair.box().all<rtc_event::KeyframeRequest>()[0].mid, mids.camera);
  EXPECT_EQ(pair.client().all<rtc_event::KeyframeRequest>()[0].mid, mids.screen);
  EXPECT_EQ(pair.client().all<rtc_event::KeyframeRequest>()[0].kind, KeyframeRequestKind::Fir);

  const ChannelId ch = *pair.box().channel();
  ASSERT_TRUE(box.closeChannel(ch));
  pair.drainBoth();
  ASSERT_TRUE(pair.runUntil([&] { return !pair.client().all<rtc_event::ChannelClose>().empty(); }, 2 * kSecond));
  EXPECT_EQ(pair.client().all<rtc_event::ChannelClose>()[0].id, ch);
  EXPECT_FALSE(client.hasChannel(ch));
  EXPECT_FALSE(client.channelWrite(ch, std::vector<uint8_t>{1}));

  ASSERT_TRUE(client.close());
  EXPECT_FALSE(client.isAlive());
  pair.drainBoth();
  EXPECT_EQ(pair.client().all<rtc_event::Closed>().size(), 1u);
  ASSERT_TRUE(pair.runUntil([&] { return !pair.box().all<rtc_event::Closed>().empty(); }, 1 * kSecond));
  client.disconnect();
  EXPECT_FALSE(client.writer(mids.screen));
  EXPECT_EQ(client.close().error().kind, RtcErrorKind::Closed);
}

TEST(RtcEngine, ClosingWithAnOpenChannelClosesItOnTheOtherSide) {
  SimEnginePair pair;
  ASSERT_TRUE(pair.runUntil([&] { return connectedAndOpen(pair); }, 10 * kSecond));
  ASSERT_TRUE(pair.box().rtc->close());
  pair.drainBoth();
  ASSERT_TRUE(pair.runUntil(
      [&] {
        return !pair.client().all<rtc_event::ChannelClose>().empty() && !pair.client().all<rtc_event::Closed>().empty();
      },
      1 * kSecond));
}

TEST(RtcEngine, AWrongPinnedFingerprintFailsTheHandshakeAndKeepsTheRemoteOneReadable) {
  SimEnginePair pair;
  auto wrong = pair.box().rtc->localFingerprint();
  wrong.bytes[0] ^= 0xff;
  // The pin set before the answer stays; set it again to the wrong value here.
  pair.client().rtc->setRemoteFingerprint(wrong);
  pair.runUntil([&] { return !pair.client().errors.empty() || !pair.box().errors.empty(); }, 10 * kSecond);
  ASSERT_FALSE(pair.client().errors.empty());
  EXPECT_EQ(pair.client().errors[0].kind, RtcErrorKind::Transport);
  EXPECT_FALSE(pair.client().rtc->isAlive());
  EXPECT_FALSE(pair.client().connected());
  const auto seen = pair.client().rtc->remoteFingerprint();
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, pair.box().rtc->localFingerprint());
}

TEST(RtcEngine, RecoversLossOnAnImperfectLink) {
  SimEnginePair pair(testing::LinkConditions{
      .loss = 0.05, .reorder = 0.05, .delayNanos = 10 * kNanosPerMilli, .reorderNanos = 5 * kNanosPerMilli, .seed = 7});
  ASSERT_TRUE(pair.runUntil([&] { return connectedAndOpen(pair); }, 20 * kSecond));
  const auto units = accessUnits();
  auto& client = *pair.client().rtc;
  for (size_t i = 0; i < units.size(); ++i) {
    ASSERT_TRUE(client.writer(pair.mids().screen)->write(102, pair.now(), MediaTime{i * 3000, 90000}, units[i].bytes));
    pair.drainBoth();
    pair.advance(33 * kNanosPerMilli);
  }
  const ChannelId ch = *pair.client().channel();
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(*client.channelWrite(ch, std::vector<uint8_t>(1000, static_cast<uint8_t>(i))));
  pair.drainBoth();
  pair.advance(3 * kSecond);
  // The box waits at most 150 ms for a frame's missing packets; NACK and RTX repair within it.
  const auto video = pair.box().all<rtc_event::MediaData>();
  size_t delivered = 0;
  for (const auto& v : video)
    for (size_t i = 0; i < units.size(); ++i)
      if (v.data == units[i].bytes) ++delivered;
  EXPECT_GE(delivered, units.size() - 1);
  EXPECT_EQ(pair.box().all<rtc_event::ChannelData>().size(), 50u);
}

TEST(RtcEngine, ACutLinkLeadsToIceDisconnectedAndTheAssociationsFailure) {
  SimEnginePair pair;
  ASSERT_TRUE(pair.runUntil([&] { return connectedAndOpen(pair); }, 10 * kSecond));
  pair.network().setCutAll(true);
  auto disconnected = [&] {
    for (const auto& e : pair.client().all<rtc_event::IceConnectionStateChange>())
      if (e.state == IceState::Disconnected) return true;
    return false;
  };
  ASSERT_TRUE(pair.runUntil(disconnected, 60 * kSecond));
  // The data channel's association notices too, as an error of its own kind.
  ASSERT_TRUE(pair.runUntil([&] { return !pair.client().errors.empty(); }, 600 * kSecond));
  EXPECT_EQ(pair.client().errors[0].kind, RtcErrorKind::Sctp);
}

TEST(RtcEngine, InputIsCheckedBeforeItIsHandled) {
  SimEnginePair pair;
  const auto from = *SocketAddress::parse("10.0.0.9:1");
  const std::vector<uint8_t> junk{0xff, 0xfe, 0x00};
  EXPECT_FALSE(Rtc::parseInput(from, pair.box().address, junk));
  const std::vector<uint8_t> dtlsLike{22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  auto input = Rtc::parseInput(from, *SocketAddress::parse("10.0.0.3:50000"), dtlsLike);
  ASSERT_TRUE(input);
  EXPECT_FALSE(pair.box().rtc->accepts(*input));
  input->destination = pair.box().address;
  EXPECT_TRUE(pair.box().rtc->accepts(*input));
  // From an address ICE has not validated: dropped without harm.
  EXPECT_TRUE(pair.box().rtc->handleInput(pair.now(), *input));
  EXPECT_TRUE(pair.box().rtc->isAlive());
}

}  // namespace
}  // namespace talpontiq::rtc
