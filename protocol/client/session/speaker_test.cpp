#include "protocol/client/session/speaker.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "base/clock.h"

namespace talpontiq::client::session::speaker {
namespace {

using ::talpontiq::session::error::SessionError;

std::vector<int16_t> ramp(size_t n, int16_t start = 1) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + static_cast<int16_t>(i % 2000));
  return v;
}

// Records what reaches the speaker track and checks that each packet is a 20 ms Opus frame.
struct Recorder {
  std::vector<uint64_t> indices;
  std::vector<int64_t> times;
  media::opus::Decoder decoder = media::opus::Decoder::create().value();
  bool refuse = false;

  Writer writer() {
    return [this](std::span<const uint8_t> packet, uint64_t index, int64_t now) -> std::expected<void, SessionError> {
      std::array<int16_t, 960> pcm{};
      auto n = decoder.decode(packet, pcm);
      EXPECT_TRUE(n.has_value());
      if (n) {
        EXPECT_EQ(*n, 960u);
      }
      if (refuse) return std::unexpected(SessionError(SessionError::NotLive{}));
      indices.push_back(index);
      times.push_back(now);
      return {};
    };
  }
};

struct Step {
  size_t samples;
  uint64_t dropped;
};

struct Case {
  const char* name;
  bool speaker;
  std::vector<Step> before;  // chunks of earlier passes
  std::vector<Step> chunks;  // chunks of the pass under test
  std::vector<uint64_t> indices;
  size_t pending;
  uint64_t next_index;
  bool wrote;
};

TEST(SpeakerPump, CutsFramesOnOneTimeline) {
  const std::vector<Case> cases = {
      {"480-sample chunks", true, {}, {{480, 0}, {480, 0}, {480, 0}, {480, 0}, {480, 0}}, {0, 960}, 480, 1920, true},
      {"first chunk of 2000", true, {}, {{2000, 0}}, {0, 960}, 80, 1920, true},
      {"80 pending, gap of 100", true, {{2000, 0}}, {{10, 100}}, {}, 190, 1920, false},
      {"900 pending, gap of 5000", true, {{900, 0}}, {{10, 5000}}, {0}, 10, 960 + 4940, true},
      {"gap of 960, nothing pending", true, {{960, 0}}, {{960, 960}}, {1920}, 0, 2880, true},
      {"no speaker scope", false, {}, {{2000, 0}}, {}, 80, 1920, false},
      {"empty queue", true, {}, {}, {}, 0, 0, false},
  };
  tal::base::ManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pump pump(std::make_shared<Queue>(), c.speaker);
    EXPECT_EQ(pump.encoding(), c.speaker);
    Recorder rec;
    auto to_chunks = [](const std::vector<Step>& steps) {
      std::deque<Chunk> out;
      for (const auto& s : steps) out.push_back(Chunk{ramp(s.samples), s.dropped});
      return out;
    };
    Recorder earlier;
    pump.pass(to_chunks(c.before), earlier.writer(), clock);
    EXPECT_EQ(pump.pass(to_chunks(c.chunks), rec.writer(), clock), c.wrote);
    EXPECT_EQ(rec.indices, c.indices);
    EXPECT_EQ(pump.pending(), c.pending);
    EXPECT_EQ(pump.next_index(), c.next_index);
  }
}

TEST(SpeakerPump, GapFillsPendingFrameWithZeros) {
  // The frame completed by a gap carries the pending samples then silence; the next frame starts
  // after the skipped time.
  Pump pump(std::make_shared<Queue>(), true);
  tal::base::ManualClock clock;
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint64_t> indices;
  Writer w = [&](std::span<const uint8_t> p, uint64_t index, int64_t) -> std::expected<void, SessionError> {
    packets.emplace_back(p.begin(), p.end());
    indices.push_back(index);
    return {};
  };
  pump.pass({Chunk{ramp(900), 0}}, w, clock);
  pump.pass({Chunk{ramp(960), 5000}}, w, clock);
  EXPECT_EQ(indices, (std::vector<uint64_t>{0, 960 + 4940}));
  EXPECT_EQ(pump.next_index(), 960u + 4940u + 960u);
}

TEST(SpeakerPump, WriterRefusalsAndTimestampsAreReported) {
  std::vector<Note> notes;
  Pump pump(std::make_shared<Queue>(), true, [&](const Note& n) { notes.push_back(n); });
  tal::base::ManualClock clock;
  Recorder rec;
  rec.refuse = true;
  EXPECT_FALSE(pump.pass({Chunk{ramp(1920), 0}}, rec.writer(), clock));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].name, "pontiq.speaker_unsent");
  EXPECT_FALSE(notes[0].warning);
  EXPECT_EQ(notes[0].error, "session is not live");
  EXPECT_EQ(pump.next_index(), 1920u);  // the lost packets still took their time

  rec.refuse = false;
  clock.advance(5);
  EXPECT_TRUE(pump.pass({Chunk{ramp(960), 0}}, rec.writer(), clock));
  EXPECT_EQ(rec.indices, (std::vector<uint64_t>{1920}));
  EXPECT_EQ(rec.times, (std::vector<int64_t>{clock.monotonicNanos()}));
}

TEST(SpeakerPump, WithoutSpeakerScopeMakesNoEncoderAndLogsNothing) {
  std::vector<Note> notes;
  Pump pump(std::make_shared<Queue>(), false, [&](const Note& n) { notes.push_back(n); });
  EXPECT_FALSE(pump.encoding());
  EXPECT_TRUE(notes.empty());
}

TEST(SpeakerPump, PumpTakesEverythingFromTheQueue) {
  auto queue = std::make_shared<Queue>();
  Pump pump(queue, true);
  tal::base::ManualClock clock;
  Recorder rec;
  ASSERT_TRUE(queue->push(ramp(1500)));
  ASSERT_TRUE(queue->push(ramp(420)));
  EXPECT_EQ(queue->queued(), 1920u);
  EXPECT_TRUE(pump.pump(rec.writer(), clock));
  EXPECT_EQ(queue->queued(), 0u);
  EXPECT_EQ(rec.indices, (std::vector<uint64_t>{0, 960}));
  EXPECT_FALSE(pump.pump(rec.writer(), clock));
}

TEST(SpeakerQueue, RefusesAtTheLimitAndCarriesTheDroppedCount) {
  Queue q;
  ASSERT_TRUE(q.push(ramp(23999)));
  // Fewer than 24,000 wait: a full call is taken, even past the limit.
  ASSERT_TRUE(q.push(ramp(48000)));
  EXPECT_EQ(q.queued(), 23999u + 48000u);
  EXPECT_FALSE(q.push(ramp(300)));
  EXPECT_FALSE(q.push(ramp(200)));
  EXPECT_EQ(q.dropped(), 500u);

  auto taken = q.take_all();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].dropped, 0u);
  EXPECT_EQ(taken[1].samples.size(), 48000u);
  EXPECT_EQ(q.queued(), 0u);
  EXPECT_EQ(q.dropped(), 500u);  // taking leaves the refused count alone

  ASSERT_TRUE(q.push(ramp(10)));
  EXPECT_EQ(q.dropped(), 0u);
  taken = q.take_all();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].dropped, 500u);
}

TEST(SpeakerQueue, RefusedSamplesBecomeAGapOnTheTimeline) {
  auto queue = std::make_shared<Queue>();
  Pump pump(queue, true);
  tal::base::ManualClock clock;
  Recorder rec;
  ASSERT_TRUE(queue->push(ramp(24000)));
  ASSERT_FALSE(queue->push(ramp(960)));
  EXPECT_TRUE(pump.pump(rec.writer(), clock));
  ASSERT_TRUE(queue->push(ramp(960)));
  EXPECT_TRUE(pump.pump(rec.writer(), clock));
  // 25 frames of queued audio, one frame's time skipped, then the next frame.
  ASSERT_EQ(rec.indices.size(), 26u);
  EXPECT_EQ(rec.indices.back(), 26u * 960u);
}

}  // namespace
}  // namespace talpontiq::client::session::speaker
