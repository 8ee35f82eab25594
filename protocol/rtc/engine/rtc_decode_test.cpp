// Lossy runs of the 1080p clip: every frame an application would decode (in sequence from a
// keyframe, starting again at the next keyframe after a frame that is not contiguous) decodes
// without an error in FFmpeg's H.264 decoder.
#include <gtest/gtest.h>

#include "protocol/rtc/engine/rtc.h"
#include "protocol/rtc/engine/testing/engine_pair.h"
#include "protocol/rtc/engine/testing/video_decoder.h"
#include "protocol/rtc/media/rtp_packet.h"
#include "protocol/rtc/transport/demux.h"

namespace talpontiq::rtc {
namespace {

using testing::ReceivedVideo;
using testing::SimEnginePair;

constexpr int64_t kMs = kNanosPerMilli;

// Feeds what a side received to a decoder as an application would; gives the RTP times of the
// decoded frames, and fails the test on a frame that does not decode.
std::vector<uint32_t> decodeAsAnApplication(const testing::EngineEnd& side) {
  std::vector<uint32_t> decoded;
  ReceivedVideo video;
  EXPECT_TRUE(video.ready());
  if (!video.ready()) return decoded;
  for (const auto& f : side.all<rtc_event::MediaData>()) {
    if (f.kind != MediaKind::Video) continue;
    const auto r = video.feed(f);
    EXPECT_NE(r, ReceivedVideo::Result::Failed)
        << "frame at " << f.rtpTime << (f.keyframe ? ", a keyframe" : "") << (f.contiguous ? ", contiguous" : "");
    if (r == ReceivedVideo::Result::Decoded) decoded.push_back(f.rtpTime);
  }
  return decoded;
}

TEST(RtcDecode, EveryFrameHandedOutInSequenceDecodesInATenPercentLossyRun) {
  SimEnginePair pair(testing::clientConfig(), testing::boxConfig(),
                     testing::LinkConditions{.loss = 0.10, .delayNanos = 20 * kMs, .jitterNanos = 5 * kMs, .seed = 11});
  ASSERT_TRUE(
      pair.runUntil([&] { return pair.client().connected() && pair.box().connected() && pair.client().channel(); },
                    30 * kNanosPerSecond));
  const auto& units = testing::fixtureAccessUnits();
  const auto& mids = pair.mids();
  constexpr size_t kLoops = 6;
  for (size_t i = 0; i < kLoops * units.size(); ++i) {
    const auto& unit = units[i % units.size()].bytes;
    const MediaTime t{i * 3000, 90000};
    ASSERT_TRUE(pair.client().rtc->writer(mids.screen)->write(102, pair.now(), t, unit));
    ASSERT_TRUE(pair.box().rtc->writer(mids.camera)->write(102, pair.now(), t, unit));
    pair.drainBoth();
    pair.advance(33 * kMs);
  }
  pair.advance(3 * kNanosPerSecond);

  for (auto* side : {&pair.box(), &pair.client()}) {
    SCOPED_TRACE(side == &pair.box() ? "box" : "client");
    size_t handedOut = 0;
    for (const auto& f : side->all<rtc_event::MediaData>()) handedOut += f.kind == MediaKind::Video;
    const size_t decoded = decodeAsAnApplication(*side).size();
    // Retransmission repairs most of the loss: most of the clip is seen.
    EXPECT_GE(handedOut, kLoops * units.size() / 2);
    EXPECT_GE(decoded, kLoops * units.size() / 3);
  }
}

TEST(RtcDecode, ABurstLossRepairsWhatTheNackListHoldsAndAsksForAKeyframeBeyondIt) {
  const auto& units = testing::fixtureAccessUnits();
  constexpr size_t kNackList = 512;
  for (const size_t burst : {100u, 600u, 2000u}) {
    SCOPED_TRACE(::testing::Message() << "a burst of " << burst << " packets");
    SimEnginePair pair(testing::clientConfig(), testing::boxConfig(),
                       testing::LinkConditions{.delayNanos = 20 * kMs, .seed = 5});
    ASSERT_TRUE(
        pair.runUntil([&] { return pair.client().connected() && pair.box().connected() && pair.client().channel(); },
                      30 * kNanosPerSecond));
    // The screen's media packets from the client, counted in sending order; the burst drops a run
    // of them (their retransmissions get through).
    constexpr size_t kBurstStart = 300;
    size_t media = 0, retransmitted = 0;
    pair.setFilter([&](const Datagram& d) {
      if (d.source != pair.client().address || classifyPacket(d.contents) != PacketKind::Rtp) return true;
      const auto rtp = parseRtp(d.contents);
      if (!rtp) return true;
      if (rtp->header.payloadType == 103) ++retransmitted;
      if (rtp->header.payloadType != 102) return true;
      const size_t n = media++;
      return n < kBurstStart || n >= kBurstStart + burst;
    });
    // Each frame's media packets, as [first, end) in sending order. A keyframe request restarts
    // the clip at its first keyframe.
    std::vector<std::pair<size_t, size_t>> packets;
    size_t requests = 0, clip = 0;
    constexpr size_t kFrames = 200;
    for (size_t i = 0; i < kFrames; ++i) {
      const size_t asked = pair.client().all<rtc_event::KeyframeRequest>().size();
      if (asked > requests) clip = 0;
      requests = asked;
      const size_t first = media;
      ASSERT_TRUE(pair.client().rtc->writer(pair.mids().screen)
                      ->write(102, pair.now(), MediaTime{i * 3000, 90000}, units[clip++ % units.size()].bytes));
      pair.drainBoth();
      packets.emplace_back(first, media);
      pair.advance(33 * kMs);
    }
    pair.advance(2 * kNanosPerSecond);

    EXPECT_EQ(requests > 0, burst > kNackList) << "a keyframe is asked for when the gap is wider than the list";
    EXPECT_GE(retransmitted, std::min(burst, kNackList)) << "the newest part of the gap is asked for";
    const auto decoded = decodeAsAnApplication(pair.box());
    // Frames by their index in the run; the first, sent before the burst, gives the RTP time base.
    const auto video = pair.box().all<rtc_event::MediaData>();
    ASSERT_FALSE(video.empty());
    const uint32_t base = video.front().rtpTime;
    auto index = [&](uint32_t rtpTime) { return static_cast<size_t>((rtpTime - base) / 3000); };
    std::vector<bool> handedOut(kFrames);
    for (const auto& f : video)
      if (f.kind == MediaKind::Video && index(f.rtpTime) < kFrames) handedOut[index(f.rtpTime)] = true;
    size_t insideBurst = 0, afterBurst = 0, sentAfterBurst = 0;
    for (size_t i = 0; i < kFrames; ++i) {
      const bool inside = packets[i].first >= kBurstStart && packets[i].second <= kBurstStart + burst;
      insideBurst += inside && handedOut[i];
      sentAfterBurst += packets[i].first >= kBurstStart + burst;
    }
    for (const uint32_t t : decoded) afterBurst += index(t) < kFrames && packets[index(t)].first >= kBurstStart + burst;
    EXPECT_GT(insideBurst, 0u) << "frames lost in the burst's newest part are repaired";
    EXPECT_GE(afterBurst + 4, sentAfterBurst) << "decoding resumes at once after the burst";
  }
}

}  // namespace
}  // namespace talpontiq::rtc
