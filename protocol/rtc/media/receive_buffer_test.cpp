#include "protocol/rtc/media/receive_buffer.h"

#include <gtest/gtest.h>

#include "protocol/rtc/media/h264_rtp.h"

namespace talpontiq::rtc {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr int64_t kMs = kNanosPerMilli;

struct Packet {
  uint64_t seq;
  RtpHeader header;
  Bytes payload;
};

// A run of packets for one video frame: an IDR behind its parameter sets (in one aggregate), or a
// delta slice, split into FU-A fragments.
std::vector<Packet> videoFrame(uint64_t firstSeq, uint32_t ts, bool key, size_t fragments) {
  Bytes au;
  if (key) au = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce};
  const size_t slice = au.size();
  au.insert(au.end(), {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88});
  au.resize(slice + 6 + fragments * 10 - 5, 0x33);
  const auto payloads = packetizeH264(au, 12);
  std::vector<Packet> out;
  for (size_t i = 0; i < payloads.size(); ++i) {
    out.push_back({firstSeq + i, RtpHeader{i + 1 == payloads.size(), 102, 0, ts, 1}, payloads[i]});
  }
  return out;
}

Packet audio(uint64_t seq) {
  return {seq, RtpHeader{false, 111, 0, static_cast<uint32_t>(seq * 960), 2}, {0xfc, static_cast<uint8_t>(seq)}};
}

struct Harness {
  explicit Harness(ReceiveBufferConfig c) : buffer(c) {}
  ReceiveBuffer::Insert put(Instant now, const Packet& p) { return buffer.insert(now, p.seq, p.header, p.payload); }
  std::vector<ReceivedFrame> take() {
    std::vector<ReceivedFrame> out;
    while (auto f = buffer.pop()) out.push_back(std::move(*f));
    return out;
  }
  ReceiveBuffer buffer;
};

// (timestamp, contiguous) pairs of what came out.
std::vector<std::pair<uint32_t, bool>> summary(const std::vector<ReceivedFrame>& frames) {
  std::vector<std::pair<uint32_t, bool>> s;
  for (const auto& f : frames) s.emplace_back(f.rtpTimestamp, f.contiguous);
  return s;
}

TEST(ReceiveBuffer, AudioWindowDecidesHowLongAGapIsHeld) {
  struct Case {
    size_t window;
    std::vector<uint64_t> arrivals;
    std::vector<std::pair<uint32_t, bool>> delivered;  // timestamps are seq * 960
  };
  const Case cases[] = {
      // Window 0: a gap is given up at once, and the missing packet is late when it comes.
      {0, {1, 2, 4, 3, 5}, {{960, true}, {1920, true}, {3840, false}, {4800, true}}},
      // Window 1: one packet waits behind the gap, and the reordered packet fills it.
      {1, {1, 3, 2, 4}, {{960, true}, {1920, true}, {2880, true}, {3840, true}}},
      // Window 1: a second packet behind the gap gives it up.
      {1, {1, 3, 4, 2}, {{960, true}, {2880, false}, {3840, true}}},
      {15, {1, 3, 4, 5, 2}, {{960, true}, {1920, true}, {2880, true}, {3840, true}, {4800, true}}},
  };
  for (const auto& c : cases) {
    Harness h(ReceiveBufferConfig{Codec::Opus, c.window, 1000 * kMs});
    Instant now = 0;
    for (const uint64_t s : c.arrivals) h.put(now += kMs, audio(s));
    EXPECT_EQ(summary(h.take()), c.delivered) << "window " << c.window;
  }
}

TEST(ReceiveBuffer, GivesUpAfterTheLongestWait) {
  Harness h(ReceiveBufferConfig{Codec::Opus, 15, 1000 * kMs});
  h.put(0, audio(1));
  h.put(10 * kMs, audio(3));
  EXPECT_EQ(h.take().size(), 1u);
  ASSERT_TRUE(h.buffer.nextTimeout());
  EXPECT_EQ(*h.buffer.nextTimeout(), 1010 * kMs);
  h.buffer.handleTimeout(1009 * kMs);
  EXPECT_TRUE(h.take().empty());
  h.buffer.handleTimeout(1010 * kMs);
  EXPECT_EQ(summary(h.take()), (std::vector<std::pair<uint32_t, bool>>{{2880, false}}));
  EXPECT_FALSE(h.buffer.nextTimeout());
  EXPECT_EQ(h.put(1011 * kMs, audio(2)), ReceiveBuffer::Insert::Late);
  EXPECT_EQ(h.put(1011 * kMs, audio(4)), ReceiveBuffer::Insert::Accepted);
  EXPECT_EQ(h.put(1011 * kMs, audio(4)), ReceiveBuffer::Insert::Late);
}

TEST(ReceiveBuffer, AssemblesReorderedVideoFrames) {
  Harness h(ReceiveBufferConfig{Codec::H264, 30, 150 * kMs});
  auto a = videoFrame(100, 3000, true, 4);
  auto b = videoFrame(100 + a.size(), 6000, false, 3);
  ASSERT_GE(a.size(), 4u);
  h.put(0, a[0]);
  h.put(0, a[2]);
  h.put(0, a[1]);
  for (size_t i = 3; i < a.size(); ++i) h.put(0, a[i]);
  h.put(0, b[1]);
  EXPECT_EQ(h.put(0, b[1]), ReceiveBuffer::Insert::Duplicate);
  h.put(0, b[0]);
  h.put(0, b[2]);
  const auto frames = h.take();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_FALSE(frames[1].keyframe);
  EXPECT_TRUE(frames[0].contiguous && frames[1].contiguous);
  EXPECT_EQ(frames[0].data.size(), 53u);
}

TEST(ReceiveBuffer, ABigFrameArrivingInOrderIsNotCountedAgainstTheWindow) {
  Harness h(ReceiveBufferConfig{Codec::H264, 30, 150 * kMs});
  for (const auto& p : videoFrame(7, 3000, true, 500)) h.put(0, p);
  const auto frames = h.take();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].keyframe);
}

TEST(ReceiveBuffer, LossGivesUpTheFrameAndMarksTheNextOne) {
  struct Case {
    const char* name;
    size_t lostFrame;  // which of frames 0..3 loses a packet
    size_t lostIndex;  // which packet of it
    std::vector<std::pair<uint32_t, bool>> delivered;
  };
  const Case cases[] = {
      {"middle of the second frame", 1, 1, {{1000, true}, {3000, false}, {4000, true}}},
      {"start of the second frame", 1, 0, {{1000, true}, {3000, false}, {4000, true}}},
      // The lost packet may have been the third frame's first as well: that frame cannot be
      // shown whole, and the one after it is the next handed out.
      {"end of the second frame", 1, 2, {{1000, true}, {4000, false}}},
      {"parameter sets of the first frame", 0, 0, {{2000, false}, {3000, true}, {4000, true}}},
      {"first slice of the first frame", 0, 1, {{2000, false}, {3000, true}, {4000, true}}},
  };
  for (const auto& c : cases) {
    Harness h(ReceiveBufferConfig{Codec::H264, 1024, 150 * kMs});
    uint64_t seq = 50;
    Instant now = 0;
    for (size_t f = 0; f < 4; ++f) {
      auto packets = videoFrame(seq, static_cast<uint32_t>(1000 * (f + 1)), f == 0, 3);
      seq += packets.size();
      for (size_t i = 0; i < packets.size(); ++i) {
        if (f == c.lostFrame && i == c.lostIndex) continue;
        h.put(now += kMs, packets[i]);
      }
    }
    // Nothing after the loss is handed out or given up before the wait ends (measured from the
    // oldest packet held: the frame after the gap, or the stream's first).
    const auto early = h.take();
    EXPECT_EQ(early.size(), c.lostFrame != 0 ? 1u : 0u) << c.name;
    h.buffer.handleTimeout(c.lostFrame != 0 ? now + 140 * kMs : 140 * kMs);
    EXPECT_TRUE(h.take().empty()) << c.name;
    h.buffer.handleTimeout(now + 200 * kMs);
    auto frames = h.take();
    frames.insert(frames.begin(), early.begin(), early.end());
    EXPECT_EQ(summary(frames), c.delivered) << c.name;
    EXPECT_EQ(h.buffer.held(), 0u) << c.name;
  }
}

TEST(ReceiveBuffer, AfterAnUncertainGapAKeyframeThatCarriesItsParameterSetsStillComesOut) {
  // The second frame's last packet is lost for good: the frame after it cannot be told whole from
  // its sequence numbers, but a keyframe with its parameter sets shows its own start.
  Harness h(ReceiveBufferConfig{Codec::H264, 1024, 150 * kMs});
  auto a = videoFrame(10, 1000, true, 3);
  auto b = videoFrame(10 + a.size(), 2000, false, 3);
  auto c = videoFrame(10 + a.size() + b.size(), 3000, true, 3);
  b.pop_back();
  for (const auto* frame : {&a, &b, &c})
    for (const auto& p : *frame) h.put(0, p);
  h.buffer.handleTimeout(150 * kMs);
  const auto frames = h.take();
  EXPECT_EQ(summary(frames), (std::vector<std::pair<uint32_t, bool>>{{1000, true}, {3000, false}}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_TRUE(frames[1].keyframe);
}

TEST(ReceiveBuffer, TheFirstFrameWaitsForItsLeadPacketsAndTakesThemWhenTheyCome) {
  const auto key = videoFrame(500, 9000, true, 4);
  const auto next = videoFrame(500 + key.size(), 12000, false, 2);
  {
    // The parameter sets come late (a retransmission): the keyframe goes out whole, contiguous.
    Harness h(ReceiveBufferConfig{Codec::H264, 30, 150 * kMs});
    for (size_t i = 1; i < key.size(); ++i) h.put(0, key[i]);
    for (const auto& p : next) h.put(1 * kMs, p);
    EXPECT_TRUE(h.take().empty());
    EXPECT_FALSE(h.buffer.anchored()) << "earlier packets are still welcome";
    ASSERT_TRUE(h.buffer.nextTimeout());
    EXPECT_EQ(h.put(30 * kMs, key[0]), ReceiveBuffer::Insert::Accepted);
    const auto frames = h.take();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_TRUE(frames[0].contiguous);
    EXPECT_EQ(frames[0].data.size(), 12u + 6 + 4 * 10 - 5);
    EXPECT_TRUE(frames[1].contiguous);
  }
  {
    // They never come: no keyframe without them, and the next frame is not contiguous.
    Harness h(ReceiveBufferConfig{Codec::H264, 30, 150 * kMs});
    for (size_t i = 1; i < key.size(); ++i) h.put(0, key[i]);
    for (const auto& p : next) h.put(1 * kMs, p);
    h.buffer.handleTimeout(150 * kMs);
    EXPECT_EQ(summary(h.take()), (std::vector<std::pair<uint32_t, bool>>{{12000, false}}));
    EXPECT_EQ(h.buffer.framesGivenUp(), 1u);
    EXPECT_EQ(h.put(151 * kMs, key[0]), ReceiveBuffer::Insert::Late);
  }
  {
    // A first frame that opens with an access unit delimiter needs no wait.
    Harness h(ReceiveBufferConfig{Codec::H264, 30, 150 * kMs});
    h.put(0, Packet{7, RtpHeader{false, 102, 0, 100, 1}, {0x09, 0x10}});
    h.put(0, Packet{8, RtpHeader{true, 102, 0, 100, 1}, {0x41, 0x88, 0x01}});
    EXPECT_EQ(summary(h.take()), (std::vector<std::pair<uint32_t, bool>>{{100, true}}));
  }
}

TEST(ReceiveBuffer, DropsFramesOverTheSizeCap) {
  Harness h(ReceiveBufferConfig{Codec::H264, 30, 150 * kMs, 200});
  uint64_t seq = 0;
  auto big = videoFrame(seq, 1000, true, 40);  // about 400 bytes
  seq += big.size();
  auto small = videoFrame(seq, 2000, false, 3);
  for (const auto& p : big) h.put(0, p);
  EXPECT_LE(h.buffer.held(), 40u);
  for (const auto& p : small) h.put(0, p);
  EXPECT_EQ(summary(h.take()), (std::vector<std::pair<uint32_t, bool>>{{2000, false}}));
  EXPECT_EQ(h.buffer.framesGivenUp(), 1u);
  EXPECT_EQ(h.buffer.held(), 0u);
}

TEST(ReceiveBuffer, FragmentsThatNeverCompleteStayBounded) {
  Harness h(ReceiveBufferConfig{Codec::H264, 30, 150 * kMs});
  // Only continuations, never a start: no more than the window waits for one.
  for (uint64_t s = 0; s < 1000; ++s) h.put(0, Packet{s, RtpHeader{false, 102, 0, 5, 1}, {0x7c, 0x05, 1, 2}});
  EXPECT_LE(h.buffer.held(), 30u);
  h.buffer.handleTimeout(150 * kMs);
  EXPECT_EQ(h.buffer.held(), 0u);
  // Starts whose ends never come, with gaps: held up to the window, then given up.
  for (uint64_t s = 2000; s < 4000; s += 2)
    h.put(0, Packet{s, RtpHeader{false, 102, 0, static_cast<uint32_t>(s), 1}, {0x7c, 0x85, 0x88}});
  EXPECT_LE(h.buffer.held(), 31u);
  EXPECT_TRUE(h.take().empty());
}

}  // namespace
}  // namespace talpontiq::rtc
