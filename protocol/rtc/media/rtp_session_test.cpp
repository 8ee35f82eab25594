#include "protocol/rtc/media/rtp_session.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "base/testing/lossy_pipe.h"
#include "protocol/rtc/media/bytes.h"
#include "protocol/rtc/media/rtcp_packet.h"
#include "protocol/rtc/media/test_fixture.h"
#include "protocol/rtc/testing/transport_pair.h"

namespace talpontiq::rtc {
namespace {

using Bytes = std::vector<uint8_t>;
using tal::base::testing::LinkConditions;
using tal::base::testing::LossyPipe;
constexpr int64_t kMs = kNanosPerMilli;
constexpr Instant kStart = 1000 * kNanosPerSecond;

constexpr uint8_t kH264 = 102;
constexpr uint8_t kRtx = 103;
constexpr uint8_t kOpus = 111;

// The four media ids of a meeting: camera and mic flow from the box, speaker and screen from the client.
constexpr const char* kCamera = "0";
constexpr const char* kMic = "1";
constexpr const char* kSpeaker = "2";
constexpr const char* kScreen = "3";

const std::vector<CodecConfig> kVideoCodecs = {{kH264, Codec::H264, 90000, kRtx}};
const std::vector<CodecConfig> kAudioCodecs = {{kOpus, Codec::Opus, 48000, std::nullopt}};

struct Ssrcs {
  uint32_t camera = 0x1000, cameraRtx = 0x1001, mic = 0x2000, speaker = 0x4000, screen = 0x3000, screenRtx = 0x3001;
};

// One side's session with the values each side sets; `announce` says whether the remote's sources
// are configured or left to be learnt.
std::unique_ptr<RtpSession> makeSide(bool box, bool announce = true, size_t maxReceiveFrameBytes = kMaxFrameBytes) {
  RtpSessionConfig c;
  c.maxReceiveFrameBytes = maxReceiveFrameBytes;
  c.cname = box ? "box" : "client";
  c.reportSsrc = box ? 0xb0 : 0xc0;
  if (box) {
    c.audioReorderWindow = 0;
    c.videoReorderWindow = 1024;
    c.videoMaxWaitNanos = 150 * kMs;
  } else {
    c.audioReorderWindow = 1;
  }
  auto s = std::make_unique<RtpSession>(c, kStart);
  const Ssrcs x;
  auto sendVideo = [](uint32_t ssrc, uint32_t rtx) { return SendParameters{ssrc, rtx, 1000, 5000, 0}; };
  auto recvVideo = [&](uint32_t ssrc, uint32_t rtx) {
    return announce ? ReceiveParameters{ssrc, rtx} : ReceiveParameters{};
  };
  auto recvAudio = [&](uint32_t ssrc) {
    return announce ? ReceiveParameters{ssrc, std::nullopt} : ReceiveParameters{};
  };
  std::vector<TrackConfig> tracks;
  if (box) {
    tracks = {{kCamera, MediaKind::Video, kVideoCodecs, sendVideo(x.camera, x.cameraRtx), std::nullopt},
              {kMic, MediaKind::Audio, kAudioCodecs, SendParameters{x.mic, std::nullopt, 7, 0, 0}, std::nullopt},
              {kSpeaker, MediaKind::Audio, kAudioCodecs, std::nullopt, recvAudio(x.speaker)},
              {kScreen, MediaKind::Video, kVideoCodecs, std::nullopt, recvVideo(x.screen, x.screenRtx)}};
  } else {
    tracks = {
        {kCamera, MediaKind::Video, kVideoCodecs, std::nullopt, recvVideo(x.camera, x.cameraRtx)},
        {kMic, MediaKind::Audio, kAudioCodecs, std::nullopt, recvAudio(x.mic)},
        {kSpeaker, MediaKind::Audio, kAudioCodecs, SendParameters{x.speaker, std::nullopt, 65530, 0, 0}, std::nullopt},
        {kScreen, MediaKind::Video, kVideoCodecs, sendVideo(x.screen, x.screenRtx), std::nullopt}};
  }
  for (auto& t : tracks) EXPECT_TRUE(s->addTrack(std::move(t)));
  return s;
}

struct Side {
  std::unique_ptr<RtpSession> session;
  std::vector<MediaData> media;
  std::vector<KeyframeRequest> keyframeRequests;
  std::vector<Bytes> sent;  // every packet handed to the link, RTP and RTCP

  std::vector<MediaData> mediaOf(const std::string& mid) const {
    std::vector<MediaData> out;
    for (const auto& m : media)
      if (m.mid == mid) out.push_back(m);
    return out;
  }
};

// Client and box over two lossy one-way links on virtual time.
struct Network {
  explicit Network(LinkConditions up = {}, LinkConditions down = {}, bool announce = true)
      : client{makeSide(false, announce), {}, {}, {}},
        box{makeSide(true, announce), {}, {}, {}},
        toBox(up),
        toClient(down) {}

  Side client, box;
  LossyPipe toBox, toClient;
  Instant now = kStart;
  // Packets the test removes on purpose, on top of the link's own losses.
  std::function<bool(const Bytes&)> dropToBox = [](const Bytes&) { return false; };

  void pump(Side& side, LossyPipe& pipe, const std::function<bool(const Bytes&)>* drop) {
    while (auto o = side.session->pollOutput()) {
      if (auto* t = std::get_if<TransmitPacket>(&*o)) {
        side.sent.push_back(t->bytes);
        if (drop && (*drop)(t->bytes)) continue;
        pipe.send(now, std::move(t->bytes));
      } else if (auto* m = std::get_if<MediaData>(&*o)) {
        side.media.push_back(std::move(*m));
      } else if (auto* k = std::get_if<KeyframeRequest>(&*o)) {
        side.keyframeRequests.push_back(*k);
      }
    }
  }
  void pumpAll() {
    pump(client, toBox, &dropToBox);
    pump(box, toClient, nullptr);
  }

  void runUntil(Instant until) {
    pumpAll();
    while (now < until) {
      Instant next = until;
      for (auto* s : {&client, &box})
        if (auto t = s->session->nextTimeout()) next = std::min(next, *t);
      for (auto* p : {&toBox, &toClient})
        if (p->nextDelivery() >= 0) next = std::min(next, p->nextDelivery());
      now = std::max(now, next);
      for (auto& bytes : toBox.receive(now)) box.session->handlePacket(now, bytes);
      for (auto& bytes : toClient.receive(now)) client.session->handlePacket(now, bytes);
      for (auto* s : {&client, &box})
        if (auto t = s->session->nextTimeout(); t && *t <= now) s->session->handleTimeout(now);
      pumpAll();
    }
  }

  MediaWriter writer(Side& s, const char* mid) { return *s.session->writer(mid); }
};

uint8_t payloadType(const Bytes& b) {
  return b.size() > 1 ? (b[1] & 0x7f) : 0;
}
bool isRtp(const Bytes& b) {
  return !isRtcp(b);
}

TEST(RtpSession, FixtureVideoSurvivesLossAndReorderingThroughRetransmission) {
  const LinkConditions lossy{
      .loss = 0.05, .reorder = 0.1, .delayNanos = 10 * kMs, .jitterNanos = 2 * kMs, .reorderNanos = 4 * kMs, .seed = 7};
  Network net(lossy, lossy);
  const auto units = testing::fixtureAccessUnits();
  auto screen = net.writer(net.client, kScreen);
  for (size_t i = 0; i < units.size(); ++i) {
    const uint64_t mediaTime = i * 3000;
    ASSERT_TRUE(screen.write(kH264, net.now, MediaTime{mediaTime, 90000}, units[i].bytes));
    net.runUntil(net.now + 33 * kMs);
  }
  net.runUntil(net.now + 500 * kMs);
  const auto got = net.box.mediaOf(kScreen);
  ASSERT_EQ(got.size(), units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(got[i].frame.data, units[i].bytes) << "frame " << i;
    EXPECT_EQ(got[i].frame.keyframe, units[i].keyframe) << "frame " << i;
    EXPECT_TRUE(got[i].frame.contiguous) << "frame " << i;
    EXPECT_EQ(got[i].frame.rtpTimestamp, i * 3000);
    EXPECT_EQ(got[i].frame.payloadType, kH264);
  }
  const auto sent = *net.client.session->stats(kScreen);
  const auto received = *net.box.session->stats(kScreen);
  EXPECT_GT(net.toBox.dropped(), 0u);
  EXPECT_GT(sent.retransmitted, 0u);
  EXPECT_GT(received.nacksSent, 0u);
  EXPECT_EQ(received.framesGivenUp, 0u);
  // Every packet fits the largest RTP packet, retransmissions included.
  for (const auto& p : net.client.sent) EXPECT_LE(p.size(), 1200u);
}

TEST(RtpSession, CameraVideoRepairedWithinTheClientsDefaults) {
  // The client keeps the engine's defaults for video (a window of the largest frame, wait 2 s):
  // frames are repaired whatever their losses.
  const LinkConditions lossy{.loss = 0.08, .reorder = 0.1, .delayNanos = 20 * kMs, .reorderNanos = 5 * kMs, .seed = 21};
  Network net(lossy, lossy);
  auto camera = net.writer(net.box, kCamera);
  std::vector<Bytes> sent;
  for (size_t i = 0; i < 60; ++i) {
    Bytes au = i % 30 == 0 ? Bytes{0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x28, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88}
                           : Bytes{0, 0, 0, 1, 0x41, 0x9a};
    au.resize(au.size() + (i % 30 == 0 ? 30000 : 4000), static_cast<uint8_t>(i + 1));
    ASSERT_TRUE(camera.write(kH264, net.now, MediaTime{i * 3000, 90000}, au));
    sent.push_back(std::move(au));
    net.runUntil(net.now + 33 * kMs);
  }
  net.runUntil(net.now + 3000 * kMs);
  const auto got = net.client.mediaOf(kCamera);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].frame.data, sent[i]) << "frame " << i;
    EXPECT_EQ(got[i].frame.keyframe, i % 30 == 0) << "frame " << i;
    EXPECT_TRUE(got[i].frame.contiguous) << "frame " << i;
  }
  EXPECT_GT(net.box.session->stats(kCamera)->retransmitted, 0u);
}

TEST(RtpSession, UnrepairedLossGivesUpTheFrameAndTheNextIsNotContiguous) {
  Network net(LinkConditions{.delayNanos = 10 * kMs}, LinkConditions{.delayNanos = 10 * kMs});
  const auto units = testing::fixtureAccessUnits();
  auto screen = net.writer(net.client, kScreen);
  // Frame 2 loses one packet, and every retransmission of it is lost too.
  std::optional<uint16_t> victim;
  net.dropToBox = [&](const Bytes& b) {
    if (!isRtp(b)) return false;
    auto p = parseRtp(b);
    if (p->header.payloadType == kRtx) return victim && detail::get16(p->payload.data()) == *victim;
    return victim && p->header.sequence == *victim;
  };
  for (size_t i = 0; i < units.size(); ++i) {
    if (i == 2) {
      // Point at the third packet of this frame: its sequence number follows everything sent so far.
      uint16_t next = 1000;
      for (const auto& b : net.client.sent)
        if (isRtp(b) && payloadType(b) == kH264) ++next;
      victim = static_cast<uint16_t>(next + 2);
    }
    ASSERT_TRUE(screen.write(kH264, net.now, MediaTime{i * 3000, 90000}, units[i].bytes));
    net.runUntil(net.now + 33 * kMs);
  }
  net.runUntil(net.now + 500 * kMs);
  const auto got = net.box.mediaOf(kScreen);
  ASSERT_EQ(got.size(), units.size() - 1);
  std::vector<std::pair<uint32_t, bool>> flags;
  for (const auto& m : got) flags.emplace_back(m.frame.rtpTimestamp / 3000, m.frame.contiguous);
  EXPECT_EQ(flags, (std::vector<std::pair<uint32_t, bool>>{
                       {0, true}, {1, true}, {3, false}, {4, true}, {5, true}, {6, true}, {7, true}}));
  EXPECT_TRUE(got[3].frame.keyframe);
  EXPECT_EQ(got[3].frame.data, units[4].bytes);
  EXPECT_EQ(net.box.session->stats(kScreen)->framesGivenUp, 1u);
  EXPECT_GT(net.client.session->stats(kScreen)->retransmitted, 0u);
}

TEST(RtpSession, OpusFlowsWithEachSidesAudioWindow) {
  // Every fifth packet or so is overtaken by the one after it, both ways.
  const LinkConditions reorder{.reorder = 0.2, .delayNanos = 10 * kMs, .reorderNanos = 25 * kMs, .seed = 3};
  Network net(reorder, reorder);
  auto mic = net.writer(net.box, kMic);
  auto speaker = net.writer(net.client, kSpeaker);
  constexpr int kPackets = 200;
  for (int i = 0; i < kPackets; ++i) {
    const Bytes packet = {0xfc, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    ASSERT_TRUE(mic.write(kOpus, net.now, MediaTime{static_cast<uint64_t>(i) * 960, 48000}, packet));
    ASSERT_TRUE(speaker.write(kOpus, net.now, MediaTime{static_cast<uint64_t>(i) * 960, 48000}, packet));
    net.runUntil(net.now + 20 * kMs);
  }
  net.runUntil(net.now + 2000 * kMs);

  // The client holds one packet back: every reordering is undone and everything arrives in order.
  const auto atClient = net.client.mediaOf(kMic);
  ASSERT_EQ(atClient.size(), static_cast<size_t>(kPackets));
  for (int i = 0; i < kPackets; ++i) {
    EXPECT_EQ(atClient[i].frame.rtpTimestamp, static_cast<uint32_t>(i * 960));
    EXPECT_EQ(atClient[i].frame.data, (Bytes{0xfc, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}));
    EXPECT_TRUE(atClient[i].frame.contiguous);
  }
  // The box holds nothing back: an overtaken packet is skipped and comes too late.
  const auto atBox = net.box.mediaOf(kSpeaker);
  EXPECT_LT(atBox.size(), static_cast<size_t>(kPackets));
  EXPECT_GT(atBox.size(), static_cast<size_t>(kPackets) / 2);
  size_t skips = 0;
  for (size_t i = 1; i < atBox.size(); ++i) {
    EXPECT_GT(atBox[i].frame.rtpTimestamp, atBox[i - 1].frame.rtpTimestamp);
    const bool gap = atBox[i].frame.rtpTimestamp != atBox[i - 1].frame.rtpTimestamp + 960;
    EXPECT_EQ(atBox[i].frame.contiguous, !gap);
    skips += gap;
  }
  EXPECT_GT(skips, 0u);
  // No retransmission for audio.
  EXPECT_EQ(net.box.session->stats(kSpeaker)->nacksSent, 0u);
}

TEST(RtpSession, KeyframeRequestsReachTheSender) {
  Network net(LinkConditions{.delayNanos = 5 * kMs}, LinkConditions{.delayNanos = 5 * kMs});
  auto clientCamera = net.writer(net.client, kCamera);
  ASSERT_TRUE(clientCamera.requestKeyframe(KeyframeRequestKind::Pli));
  ASSERT_TRUE(clientCamera.requestKeyframe(KeyframeRequestKind::Fir));
  auto boxScreen = net.writer(net.box, kScreen);
  ASSERT_TRUE(boxScreen.requestKeyframe());
  net.runUntil(net.now + 50 * kMs);
  ASSERT_EQ(net.box.keyframeRequests.size(), 2u);
  EXPECT_EQ(net.box.keyframeRequests[0].mid, kCamera);
  EXPECT_EQ(net.box.keyframeRequests[0].kind, KeyframeRequestKind::Pli);
  EXPECT_EQ(net.box.keyframeRequests[1].kind, KeyframeRequestKind::Fir);
  ASSERT_EQ(net.client.keyframeRequests.size(), 1u);
  EXPECT_EQ(net.client.keyframeRequests[0].mid, kScreen);
  // A receive-only media cannot be asked of the remote... and an audio one gets no keyframes.
  EXPECT_EQ(net.writer(net.box, kCamera).requestKeyframe().error(), MediaError::NotReceiving);
  EXPECT_EQ(net.writer(net.box, kSpeaker).requestKeyframe().error(), MediaError::NotReceiving);
}

TEST(RtpSession, RepeatedFirIsServedOnce) {
  auto box = makeSide(true);
  std::vector<uint8_t> fir;
  appendRtcp(ReceiverReport{0xc0, {}}, fir);
  appendRtcp(FullIntraRequest{0xc0, {{Ssrcs{}.camera, 4}}}, fir);
  EXPECT_EQ(box->handlePacket(kStart, fir), PacketResult::Accepted);
  EXPECT_EQ(box->handlePacket(kStart, fir), PacketResult::Accepted);
  int requests = 0;
  while (auto o = box->pollOutput()) requests += std::holds_alternative<KeyframeRequest>(*o);
  EXPECT_EQ(requests, 1);
}

TEST(RtpSession, LearnsUnannouncedSourcesByPayloadType) {
  const LinkConditions lossy{.loss = 0.05, .delayNanos = 10 * kMs, .seed = 11};
  Network net(lossy, LinkConditions{.delayNanos = 10 * kMs}, /*announce=*/false);
  // Without a known source there is nobody to ask for a keyframe yet.
  EXPECT_EQ(net.writer(net.box, kScreen).requestKeyframe().error(), MediaError::NoRemoteSource);
  const auto units = testing::fixtureAccessUnits();
  auto screen = net.writer(net.client, kScreen);
  auto speaker = net.writer(net.client, kSpeaker);
  for (size_t i = 0; i < units.size(); ++i) {
    ASSERT_TRUE(screen.write(kH264, net.now, MediaTime{i * 3000, 90000}, units[i].bytes));
    ASSERT_TRUE(speaker.write(kOpus, net.now, MediaTime{i * 960, 48000}, Bytes{0xfc, 1}));
    net.runUntil(net.now + 33 * kMs);
  }
  net.runUntil(net.now + 500 * kMs);
  const auto got = net.box.mediaOf(kScreen);
  ASSERT_EQ(got.size(), units.size());
  for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(got[i].frame.data, units[i].bytes);
  EXPECT_GT(net.box.session->stats(kScreen)->retransmissionsReceived, 0u);
  EXPECT_FALSE(net.box.mediaOf(kSpeaker).empty());
  EXPECT_TRUE(net.writer(net.box, kScreen).requestKeyframe());
}

TEST(RtpSession, ReportsCarryRoundTripAndLoss) {
  const LinkConditions up{.loss = 0.1, .delayNanos = 15 * kMs, .seed = 5};
  Network net(up, LinkConditions{.delayNanos = 15 * kMs});
  auto speaker = net.writer(net.client, kSpeaker);
  auto mic = net.writer(net.box, kMic);
  for (int i = 0; i < 250; ++i) {
    ASSERT_TRUE(speaker.write(kOpus, net.now, MediaTime{static_cast<uint64_t>(i) * 960, 48000}, Bytes{0xfc, 1}));
    ASSERT_TRUE(mic.write(kOpus, net.now, MediaTime{static_cast<uint64_t>(i) * 960, 48000}, Bytes{0xfc, 2}));
    net.runUntil(net.now + 20 * kMs);
  }
  // Both sides send media, so both learn the round trip from the other's reports.
  ASSERT_TRUE(net.box.session->roundTripNanos());
  ASSERT_TRUE(net.client.session->roundTripNanos());
  EXPECT_NEAR(static_cast<double>(*net.client.session->roundTripNanos()), 30.0 * kMs, 1.0 * kMs);
  EXPECT_NEAR(static_cast<double>(*net.box.session->roundTripNanos()), 30.0 * kMs, 1.0 * kMs);
  // The box's last report block on the speaker shows the uplink's loss.
  std::optional<ReportBlock> last;
  for (const auto& b : net.box.sent) {
    if (!isRtcp(b)) continue;
    const auto packets = parseRtcp(b);
    for (const auto& p : *packets) {
      if (auto* sr = std::get_if<SenderReport>(&p))
        for (const auto& blk : sr->reports)
          if (blk.ssrc == Ssrcs{}.speaker) last = blk;
    }
  }
  ASSERT_TRUE(last);
  EXPECT_GT(last->cumulativeLost, 5);
  EXPECT_LT(last->cumulativeLost, 50);
  // Sequence numbers started at 65530 and wrapped once.
  EXPECT_EQ(last->highestSequence >> 16, 1u);
}

TEST(RtpSession, RefusesBadWrites) {
  auto client = makeSide(false);
  auto screen = *client->writer(kScreen);
  auto speaker = *client->writer(kSpeaker);
  auto camera = *client->writer(kCamera);
  const Bytes au = {0, 0, 0, 1, 0x65, 0x88};
  struct Case {
    const char* name;
    std::expected<void, MediaError> result;
    MediaError error;
  };
  const Case cases[] = {
      {"receive-only media", camera.write(kH264, kStart, {0, 90000}, au), MediaError::NotSending},
      {"payload type of another media", screen.write(kOpus, kStart, {0, 90000}, au), MediaError::UnknownPayloadType},
      {"retransmission payload type", screen.write(kRtx, kStart, {0, 90000}, au), MediaError::UnknownPayloadType},
      {"zero clock rate", screen.write(kH264, kStart, {0, 0}, au), MediaError::BadClockRate},
      {"empty frame", screen.write(kH264, kStart, {0, 90000}, Bytes{}), MediaError::EmptyFrame},
      {"no start code", screen.write(kH264, kStart, {0, 90000}, Bytes{0x65, 0x88}), MediaError::NoNalUnits},
      {"over 4 MiB", screen.write(kH264, kStart, {0, 90000}, Bytes(kMaxFrameBytes + 1, 1)), MediaError::FrameTooLarge},
      {"opus over one packet", speaker.write(kOpus, kStart, {0, 48000}, Bytes(1189, 1)), MediaError::PacketTooLarge},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.name;
    EXPECT_EQ(c.result.error(), c.error) << c.name;
  }
  EXPECT_FALSE(client->writer("9"));
  EXPECT_EQ(screen.payloadTypes(), std::vector<uint8_t>{kH264});
  EXPECT_EQ(speaker.payloadTypes(), std::vector<uint8_t>{kOpus});
  EXPECT_TRUE(speaker.write(kOpus, kStart, {0, 48000}, Bytes(1188, 1)));
  // A 4 MiB access unit is sent.
  Bytes big(kMaxFrameBytes, 0x44);
  big[0] = big[1] = 0;
  big[2] = 1;
  big[3] = 0x65;
  EXPECT_TRUE(screen.write(kH264, kStart, {0, 90000}, big));
  EXPECT_EQ(
      client->addTrack(TrackConfig{kScreen, MediaKind::Video, kVideoCodecs, std::nullopt, ReceiveParameters{}}).error(),
      MediaError::DuplicateMid);
  EXPECT_EQ(
      client->addTrack(TrackConfig{"8", MediaKind::Audio, kVideoCodecs, std::nullopt, ReceiveParameters{}}).error(),
      MediaError::BadConfig);
}

TEST(RtpSession, TheReceiveCapIsASetting) {
  // A 4 MiB keyframe whose slice stands behind a three-byte start code is rebuilt one byte longer.
  Bytes big{0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x28, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88};
  big.resize(kMaxFrameBytes, 0x44);
  struct Case {
    size_t cap;
    size_t frames;
  };
  for (const Case c : {Case{kMaxFrameBytes, 0}, Case{kMaxFrameBytes + 65536, 1}}) {
    Network net;
    net.box.session = makeSide(true, true, c.cap);
    ASSERT_TRUE(net.writer(net.client, kScreen).write(kH264, net.now, {0, 90000}, big));
    net.runUntil(kStart + 500 * kMs);
    const auto frames = net.box.mediaOf(kScreen);
    ASSERT_EQ(frames.size(), c.frames) << c.cap;
    if (c.frames) {
      EXPECT_EQ(frames[0].frame.data.size(), kMaxFrameBytes + 1);
    }
  }
}

TEST(RtpSession, MediaTimeBecomesTheRtpTimestamp) {
  auto client = makeSide(false);
  auto screen = *client->writer(kScreen);
  // Media time in microseconds converts to the 90 kHz clock, truncated to 32 bits.
  const uint64_t micros = (uint64_t{1} << 32) / 90 * 1000 + 12345;
  ASSERT_TRUE(screen.write(kH264, kStart, MediaTime{micros, 1000000}, Bytes{0, 0, 1, 0x41, 0x9a}));
  auto o = client->pollOutput();
  ASSERT_TRUE(o);
  auto p = parseRtp(std::get<TransmitPacket>(*o).bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->header.timestamp, static_cast<uint32_t>(micros * 90000 / 1000000));
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.sequence, 1000);
}

TEST(RtpSession, IgnoresStrayAndMalformedPackets) {
  auto box = makeSide(true);
  struct Case {
    Bytes bytes;
    PacketResult result;
  };
  const Case cases[] = {
      {{}, PacketResult::Unparseable},
      {{0x80, 0x66, 0, 1}, PacketResult::Unparseable},
      {buildRtp(RtpHeader{false, kH264, 1, 0, 0x9999}, Bytes{0x41}), PacketResult::UnknownSource},
      {buildRtp(RtpHeader{false, kOpus, 1, 0, Ssrcs{}.screen}, Bytes{0x41}), PacketResult::UnknownPayloadType},
      {buildRtp(RtpHeader{false, kH264, 1, 0, Ssrcs{}.screen}, Bytes{}), PacketResult::Empty},
      {buildRtp(RtpHeader{false, kRtx, 1, 0, Ssrcs{}.screenRtx}, Bytes{0, 1}), PacketResult::Empty},
      {{0x80, 200, 0, 40, 1, 2, 3, 4}, PacketResult::Unparseable},
  };
  for (const auto& c : cases) EXPECT_EQ(box->handlePacket(kStart, c.bytes), c.result);
  EXPECT_FALSE(box->pollOutput());
}

}  // namespace
}  // namespace talpontiq::rtc

namespace talpontiq::rtc {
namespace {

// The same media over the real transport: ICE, DTLS and SRTP between two transports on a
// simulated lossy network.
class OverSrtp {
 public:
  explicit OverSrtp(LinkConditions conditions)
      : pair_(testing::TransportPairOptions{.conditions = conditions, .seed = 4}),
        client_{makeSide(false), {}, {}, {}},
        box_{makeSide(true), {}, {}, {}} {
    pair_.onEvent([this](testing::TransportEndpoint& e, const TransportEvent& ev) {
      Side& side = &e == &pair_.client() ? client_ : box_;
      if (auto* rtp = std::get_if<transport_event::Rtp>(&ev)) side.session->handleRtp(pair_.now(), rtp->packet);
      if (auto* rtcp = std::get_if<transport_event::Rtcp>(&ev)) side.session->handleRtcp(pair_.now(), rtcp->packet);
      pumpSession(side, e);  // queued in the transport; the running drain sends it
    });
  }

  bool connect() { return pair_.connect(); }
  Side& client() { return client_; }
  Side& box() { return box_; }
  Instant now() const { return pair_.now(); }

  void runUntil(Instant until) {
    for (auto [s, e] : endpoints()) {
      pumpSession(*s, *e);
      pair_.drain(*e);
    }
    while (pair_.now() < until) {
      Instant next = until;
      for (auto [s, e] : endpoints())
        if (auto t = s->session->nextTimeout()) next = std::min(next, std::max(*t, pair_.now() + 1));
      pair_.runUntil(next);
      for (auto [s, e] : endpoints()) {
        if (auto t = s->session->nextTimeout(); t && *t <= pair_.now()) s->session->handleTimeout(pair_.now());
        pumpSession(*s, *e);
        pair_.drain(*e);
      }
    }
  }

 private:
  std::array<std::pair<Side*, testing::TransportEndpoint*>, 2> endpoints() {
    return {{{&client_, &pair_.client()}, {&box_, &pair_.box()}}};
  }
  static void pumpSession(Side& side, testing::TransportEndpoint& e) {
    while (auto o = side.session->pollOutput()) {
      if (auto* t = std::get_if<TransmitPacket>(&*o)) {
        side.sent.push_back(t->bytes);
        auto r = t->rtcp ? e.transport->sendRtcp(t->bytes) : e.transport->sendRtp(t->bytes);
        EXPECT_TRUE(r) << r.error();
      } else if (auto* m = std::get_if<MediaData>(&*o)) {
        side.media.push_back(std::move(*m));
      } else if (auto* k = std::get_if<KeyframeRequest>(&*o)) {
        side.keyframeRequests.push_back(*k);
      }
    }
  }

  testing::TransportPair pair_;
  Side client_, box_;
};

TEST(RtpSessionOverSrtp, FixtureVideoAndKeyframeRequestsCrossDtlsSrtp) {
  OverSrtp net(LinkConditions{.loss = 0.03, .reorder = 0.05, .delayNanos = 10 * kMs, .reorderNanos = 3 * kMs});
  ASSERT_TRUE(net.connect());
  const auto units = testing::fixtureAccessUnits();
  auto screen = *net.client().session->writer(kScreen);
  for (size_t i = 0; i < units.size(); ++i) {
    ASSERT_TRUE(screen.write(kH264, net.now(), MediaTime{i * 3000, 90000}, units[i].bytes));
    net.runUntil(net.now() + 33 * kMs);
  }
  ASSERT_TRUE(net.box().session->writer(kScreen)->requestKeyframe());
  net.runUntil(net.now() + 500 * kMs);
  const auto got = net.box().mediaOf(kScreen);
  ASSERT_EQ(got.size(), units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    EXPECT_EQ(got[i].frame.data, units[i].bytes) << "frame " << i;
    EXPECT_EQ(got[i].frame.keyframe, units[i].keyframe) << "frame " << i;
    EXPECT_TRUE(got[i].frame.contiguous) << "frame " << i;
  }
  EXPECT_GT(net.client().session->stats(kScreen)->retransmitted, 0u);
  ASSERT_EQ(net.client().keyframeRequests.size(), 1u);
  EXPECT_EQ(net.client().keyframeRequests[0].mid, kScreen);
}

}  // namespace
}  // namespace talpontiq::rtc
