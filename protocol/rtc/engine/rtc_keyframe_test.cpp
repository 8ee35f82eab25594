// Video frames as the receiving application gets them when packets are lost on the way: a
// keyframe comes out whole or not at all, and what comes out in sequence decodes.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace talpontiq::rtc
