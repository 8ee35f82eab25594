#include "protocol/rtc/media/h264_rtp.h"

#include <gtest/gtest.h>

#include "protocol/rtc/media/media_types.h"
#include "protocol/rtc/media/test_fixture.h"

namespace talpontiq::rtc {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes nal(uint8_t header, size_t size, uint8_t fill = 0x5a) {
  Bytes b(size, fill);
  b[0] = header;
  return b;
}

Bytes annexB(const std::vector<Bytes>& nals, bool longStartCodes = true) {
  Bytes out;
  for (const auto& n : nals) {
    if (longStartCodes) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

std::expected<H264Frame, H264Error> roundTrip(const Bytes& au, size_t maxPayload) {
  const auto packets = packetizeH264(au, maxPayload);
  std::vector<std::span<const uint8_t>> views(packets.begin(), packets.end());
  return depacketizeH264(views, kMaxFrameBytes);
}

TEST(H264Rtp, SplitsAnnexBUnits) {
  // Garbage before the first start code, mixed start codes, trailing zeros, a forbidden-bit unit
  // and an empty unit.
  Bytes au = {9, 9, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 0, 1, 0xe8, 7, 0, 0, 1, 0, 0, 0, 1, 0x65, 3};
  const auto nals = splitAnnexB(au);
  ASSERT_EQ(nals.size(), 2u);
  EXPECT_EQ(Bytes(nals[0].begin(), nals[0].end()), (Bytes{0x67, 1, 2}));
  EXPECT_EQ(Bytes(nals[1].begin(), nals[1].end()), (Bytes{0x65, 3}));
  EXPECT_TRUE(splitAnnexB(Bytes{1, 2, 3, 4}).empty());
}

TEST(H264Rtp, AggregatesSmallUnitsAndFragmentsLargeOnes) {
  const Bytes sps = nal(0x67, 20), pps = nal(0x68, 5), sei = nal(0x06, 30), idr = nal(0x65, 5000);
  const auto packets = packetizeH264(annexB({sps, pps, sei, idr}), 1188);
  ASSERT_EQ(packets.size(), 1u + 5u);
  EXPECT_EQ(packets[0][0] & 0x1f, 24);    // STAP-A
  EXPECT_EQ(packets[0][0] & 0x60, 0x60);  // carries the highest NRI of its units
  EXPECT_EQ(packets[0].size(), 1u + 3 * 2 + 20 + 5 + 30);
  size_t smallest = SIZE_MAX, largest = 0;
  for (size_t i = 1; i < packets.size(); ++i) {
    const auto& p = packets[i];
    EXPECT_EQ(p[0], 0x60 | 28);  // FU-A with the unit's NRI
    EXPECT_EQ(p[1] & 0x1f, 5);
    EXPECT_EQ((p[1] & 0x80) != 0, i == 1);
    EXPECT_EQ((p[1] & 0x40) != 0, i + 1 == packets.size());
    smallest = std::min(smallest, p.size());
    largest = std::max(largest, p.size());
  }
  EXPECT_LE(largest, 1188u);
  EXPECT_LE(largest - smallest, 1u);  // fragments are even in size
  auto frame = roundTrip(annexB({sps, pps, sei, idr}, false), 1188);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->accessUnit, annexB({sps, pps, sei, idr}));
  EXPECT_TRUE(frame->keyframe);
}

TEST(H264Rtp, FixtureRoundTripsAtEveryPayloadSize) {
  const auto units = testing::fixtureAccessUnits();
  ASSERT_EQ(units.size(), 8u);
  EXPECT_TRUE(units[0].keyframe);
  EXPECT_FALSE(units[1].keyframe);
  EXPECT_TRUE(units[4].keyframe);
  for (const size_t maxPayload : {3u, 64u, 1186u, 1188u, 9000u}) {
    for (const auto& au : units) {
      const auto packets = packetizeH264(au.bytes, maxPayload, 12);
      for (const auto& p : packets) ASSERT_LE(p.size(), maxPayload + 12);
      std::vector<std::span<const uint8_t>> views;
      for (const auto& p : packets) views.emplace_back(std::span<const uint8_t>(p).subspan(12));
      auto frame = depacketizeH264(views, kMaxFrameBytes);
      ASSERT_TRUE(frame) << frame.error();
      EXPECT_EQ(frame->accessUnit, au.bytes) << "payload size " << maxPayload;
      EXPECT_EQ(frame->keyframe, au.keyframe);
    }
  }
}

TEST(H264Rtp, LeavesOutUnitsThatCannotTravel) {
  EXPECT_TRUE(packetizeH264(annexB({nal(0x18, 4), nal(0x00, 4)}), 1188).empty());
  const auto packets = packetizeH264(annexB({nal(0x1c, 4), nal(0x41, 4)}), 1188);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0][0], 0x41);
}

TEST(H264Rtp, RefusesMalformedFrames) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    size_t limit;
    H264Error error;
  };
  const Case cases[] = {
      {"empty payload", {{}}, kMaxFrameBytes, H264Error::EmptyPayload},
      {"no payload", {}, kMaxFrameBytes, H264Error::EmptyFrame},
      {"STAP-B", {{0x19, 0, 1, 0x41}}, kMaxFrameBytes, H264Error::UnsupportedPacketType},
      {"FU-B", {{0x1d, 0x85, 1}}, kMaxFrameBytes, H264Error::UnsupportedPacketType},
      {"type 0", {{0x00, 1}}, kMaxFrameBytes, H264Error::UnsupportedPacketType},
      {"STAP-A with only a header", {{0x18}}, kMaxFrameBytes, H264Error::TruncatedAggregate},
      {"STAP-A unit longer than the packet", {{0x18, 0, 9, 0x41, 1}}, kMaxFrameBytes, H264Error::TruncatedAggregate},
      {"STAP-A with a zero-length unit", {{0x18, 0, 0}}, kMaxFrameBytes, H264Error::TruncatedAggregate},
      {"STAP-A with half a length", {{0x18, 0, 1, 0x41, 0}}, kMaxFrameBytes, H264Error::TruncatedAggregate},
      {"STAP-A holding a type-24 unit", {{0x18, 0, 2, 0x18, 1}}, kMaxFrameBytes, H264Error::UnsupportedPacketType},
      {"FU-A header missing", {{0x7c}}, kMaxFrameBytes, H264Error::TruncatedAggregate},
      {"FU-A middle first", {{0x7c, 0x05, 1}}, kMaxFrameBytes, H264Error::FragmentWithoutStart},
      {"FU-A never ends", {{0x7c, 0x85, 1}, {0x7c, 0x05, 2}}, kMaxFrameBytes, H264Error::FragmentNotEnded},
      {"FU-A restarts", {{0x7c, 0x85, 1}, {0x7c, 0x85, 2}}, kMaxFrameBytes, H264Error::FragmentNotEnded},
      {"FU-A interrupted", {{0x7c, 0x85, 1}, {0x41, 2}}, kMaxFrameBytes, H264Error::FragmentNotEnded},
      {"FU-A changes type", {{0x7c, 0x85, 1}, {0x7c, 0x41, 2}}, kMaxFrameBytes, H264Error::FragmentMismatch},
      {"over the limit", {Bytes(100, 0x41)}, 50, H264Error::FrameTooLarge},
  };
  for (const auto& c : cases) {
    std::vector<std::span<const uint8_t>> views(c.payloads.begin(), c.payloads.end());
    auto r = depacketizeH264(views, c.limit);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(H264Rtp, KnowsWhichPayloadsOpenAFrame) {
  struct Case {
    Bytes payload;
    bool starts;
  };
  const Case cases[] = {
      {{0x67, 0x42}, true},              // SPS
      {{0x09, 0xf0}, true},              // access unit delimiter
      {{0x65, 0x88}, true},              // IDR slice, first_mb_in_slice 0
      {{0x41, 0x9a}, true},              // non-IDR slice, first_mb_in_slice 0
      {{0x41, 0x1a}, false},             // a later slice of the picture
      {{0x18, 0, 2, 0x67, 0x42}, true},  // STAP-A opening with an SPS
      {{0x7c, 0x85, 0x88}, true},        // FU-A start of an IDR slice
      {{0x7c, 0x05, 0x88}, false},       // FU-A continuation
      {{0x7c, 0x85, 0x08}, false},       // FU-A start of a later slice
      {{0x7c}, false},
      {{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h264StartsFrame(c.payload), c.starts) << int(c.payload.empty() ? -1 : c.payload[0]);
}

}  // namespace
}  // namespace talpontiq::rtc
