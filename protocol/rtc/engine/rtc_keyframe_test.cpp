// Video frames as the receiving application gets them when packets are lost on the way: a
// keyframe comes out whole or not at all, and what comes out in sequence decodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "protocol/rtc/engine/rtc.h"
#include "protocol/rtc/engine/testing/engine_pair.h"
#include "protocol/rtc/media/rtp_packet.h"
#include "protocol/rtc/transport/demux.h"

namespace talpontiq::rtc {
namespace {

using testing::SimEnginePair;

constexpr int64_t kMs = kNanosPerMilli;

bool connectedAndOpen(SimEnginePair& p) {
  return p.client().connected() && p.box().connected() && p.client().channel() && p.box().channel();
}

std::vector<rtc_event::MediaData> videoOf(const testing::EngineEnd& e) {
  std::vector<rtc_event::MediaData> out;
  for (auto& d : e.all<rtc_event::MediaData>())
    if (d.kind == MediaKind::Video) out.push_back(std::move(d));
  return out;
}

TEST(RtcKeyframes, AKeyframeWhoseParameterSetsAreLostComesOutWholeOrNotAtAll) {
  // The first packet of the first keyframe carries its parameter sets. It is lost once; its
  // retransmission either arrives or is lost as well. Each side receives in its own settings
  // (the box waits 150 ms for missing packets, the client 2 s).
  const auto& units = testing::fixtureAccessUnits();
  ASSERT_GE(units.size(), 8u);
  ASSERT_TRUE(units[0].keyframe && units[4].keyframe);
  for (const bool toBox : {true, false}) {
    for (const bool retransmissionLost : {false, true}) {
      SCOPED_TRACE(toBox ? "client to box" : "box to client");
      SCOPED_TRACE(retransmissionLost ? "retransmission lost too" : "retransmission arrives");
      SimEnginePair pair(testing::LinkConditions{.delayNanos = 5 * kMs});
      ASSERT_TRUE(pair.runUntil([&] { return connectedAndOpen(pair); }, 10 * kNanosPerSecond));
      auto& sender = toBox ? pair.client() : pair.box();
      auto& receiver = toBox ? pair.box() : pair.client();
      const Mid mid = toBox ? pair.mids().screen : pair.mids().camera;
      bool droppedLead = false;
      pair.setFilter([&](const Datagram& d) {
        if (d.source != sender.address || classifyPacket(d.contents) != PacketKind::Rtp) return true;
        const auto rtp = parseRtp(d.contents);  // the header travels in the clear
        if (!rtp) return true;
        if (rtp->header.payloadType == 102 && !droppedLead) {
          droppedLead = true;
          return false;
        }
        return !(retransmissionLost && rtp->header.payloadType == 103);
      });
      for (size_t i = 0; i < units.size(); ++i) {
        ASSERT_TRUE(sender.rtc->writer(mid)->write(102, pair.now(), MediaTime{i * 3000, 90000}, units[i].bytes));
        pair.drainBoth();
        pair.advance(33 * kMs);
      }
      pair.advance(3 * kNanosPerSecond);
      ASSERT_TRUE(droppedLead);

      const auto video = videoOf(receiver);
      ASSERT_FALSE(video.empty());
      // Whatever is flagged a keyframe is one of the clip's, whole, parameter sets included.
      for (const auto& v : video) {
        if (!v.keyframe) continue;
        EXPECT_TRUE(v.data == units[0].bytes || v.data == units[4].bytes) << "a partial keyframe was handed out";
      }
      if (!retransmissionLost) {
        ASSERT_EQ(video.size(), units.size());
        for (size_t i = 0; i < units.size(); ++i) {
          EXPECT_EQ(video[i].data, units[i].bytes) << i;
          EXPECT_TRUE(video[i].contiguous) << i;
        }
        EXPECT_TRUE(video[0].keyframe);
      } else {
        // The first keyframe is given up; the frame after it says so, the next keyframe is whole.
        ASSERT_EQ(video.size(), units.size() - 1);
        EXPECT_EQ(video[0].data, units[1].bytes);
        EXPECT_FALSE(video[0].keyframe);
        EXPECT_FALSE(video[0].contiguous);
        EXPECT_EQ(video[3].data, units[4].bytes);
        EXPECT_TRUE(video[3].keyframe);
      }
    }
  }
}

TEST(RtcKeyframes, ALargeKeyframeWaitsForItsRetransmittedSecondPacket) {
  // A 1080p keyframe of some 400 packets loses its second packet; the retransmission arrives a
  // round trip later, after every other packet of the frame. The frame comes out whole on the
  // client's camera and on the box's screen alike.
  const auto& units = testing::fixtureAccessUnits();
  ASSERT_TRUE(units[0].keyframe);
  // The clip's parameter sets (everything before its third start code), then one large IDR slice
  // with no zero bytes, so no start code inside.
  const auto& key = units[0].bytes;
  constexpr std::array<uint8_t, 4> kStartCode{0, 0, 0, 1};
  auto startCode = [&](auto from) { return std::search(from, key.end(), kStartCode.begin(), kStartCode.end()); };
  std::vector<uint8_t> big(key.begin(), startCode(startCode(startCode(key.begin()) + 1) + 1));
  ASSERT_EQ(big[4] & 0x1f, 7);
  big.insert(big.end(), {0, 0, 0, 1, 0x65, 0x88});
  for (uint32_t i = 0; big.size() < 474000; ++i) big.push_back(static_cast<uint8_t>(1 + (i * 2654435761u >> 24) % 255));

  for (const bool toBox : {true, false}) {
    SCOPED_TRACE(toBox ? "the box's screen" : "the client's camera");
    SimEnginePair pair(testing::clientConfig(), testing::boxConfig(), testing::LinkConditions{.delayNanos = 20 * kMs});
    ASSERT_TRUE(pair.runUntil([&] { return connectedAndOpen(pair); }, 10 * kNanosPerSecond));
    auto& sender = toBox ? pair.client() : pair.box();
    auto& receiver = toBox ? pair.box() : pair.client();
    const Mid mid = toBox ? pair.mids().screen : pair.mids().camera;
    size_t media = 0;
    std::optional<size_t> victim;
    size_t bigFirst = 0, bigPackets = 0;
    pair.setFilter([&](const Datagram& d) {
      if (d.source != sender.address || classifyPacket(d.contents) != PacketKind::Rtp) return true;
      const auto rtp = parseRtp(d.contents);
      if (!rtp || rtp->header.payloadType != 102) return true;
      return media++ != victim;
    });
    auto write = [&](size_t i, const std::vector<uint8_t>& unit) {
      ASSERT_TRUE(sender.rtc->writer(mid)->write(102, pair.now(), MediaTime{i * 3000, 90000}, unit));
      pair.drainBoth();
      pair.advance(33 * kMs);
    };
    write(0, units[0].bytes);
    write(1, units[1].bytes);
    bigFirst = media;
    victim = media + 1;
    write(2, big);
    bigPackets = media - bigFirst;
    for (size_t i = 3; i < 8; ++i) write(i, units[i].bytes);
    pair.advance(2 * kNanosPerSecond);

    EXPECT_GE(bigPackets, 400u);
    const auto video = videoOf(receiver);
    ASSERT_EQ(video.size(), 8u);
    EXPECT_EQ(video[2].data, big);
    EXPECT_TRUE(video[2].keyframe);
    for (const auto& v : video) EXPECT_TRUE(v.contiguous) << v.rtpTime;
  }
}

}  // namespace
}  // namespace talpontiq::rtc
