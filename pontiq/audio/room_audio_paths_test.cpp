#include "pontiq/audio/room_audio_paths.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/executor.h"
#include "pontiq/audio/mapped_region.h"
#include "pontiq/audio/room_mic_writer.h"
#include "pontiq/audio/sample_conversion.h"
#include "pontiq/audio/testing/mic_region.h"

namespace pontiq::audio {
namespace {

using testing::MicRegion;

// A ramp of distinct samples k / 32768 (k = 1 to 30,000), exact in float and in 16 bits.
struct RampWriter {
  room_audio_ring* ring;
  uint64_t n = 0;
  void write(size_t frames) {
    std::vector<float> piece(frames);
    for (auto& v : piece) v = static_cast<float>(1 + n++ % 30'000) / 32768.0f;
    room_audio_ring_write(ring, piece.data(), piece.size());
  }
};

// Silence, then the ramp without a break to the end: one gap, nothing stale before it resumes and
// no gap after. Empty when so, else where it breaks.
std::string oneGapThenTheRamp(const std::vector<float>& heard) {
  size_t i = 0;
  while (i < heard.size() && heard[i] == 0.0f) ++i;
  if (i == heard.size()) return "nothing but silence";
  for (size_t j = i + 1; j < heard.size(); ++j) {
    const auto before = std::lround(heard[j - 1] * 32768.0f), now = std::lround(heard[j] * 32768.0f);
    if (now != before % 30'000 + 1) {
      return "after " + std::to_string(i) + " silent samples, sample " + std::to_string(j) + " is " +
             std::to_string(now) + " after " + std::to_string(before);
    }
  }
  return "";
}

std::vector<float> drain(room_audio_ring* ring) {
  std::vector<float> out(room_audio_ring_available(ring));
  room_audio_pacer pacer;
  room_audio_pacer_init(&pacer, 0, 0, 1u << 30);
  out.resize(room_audio_ring_read(ring, &pacer, out.data(), out.size()));
  return out;
}

TEST(RoomMicWriterPath, MoreThanOneChunkIsStoredWhole) {
  MicRegion region;
  RoomMicWriter writer;
  std::vector<int16_t> samples(2000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i);
  writer.bind(region.mic, region.shm, 7);
  EXPECT_EQ(writer.write(samples.data(), 2000, 7), 2000);  // 960 + 960 + 80
  const auto got = drain(region.mic);
  ASSERT_EQ(got.size(), 2000u);
  EXPECT_EQ(got[959], floatSample(959));
  EXPECT_EQ(got[960], floatSample(960));
  EXPECT_EQ(got[1999], floatSample(1999));
}

TEST(MonoFeeder, DownmixesAndResamplesTo48k) {
  MicRegion region;
  auto feeder = std::make_shared<MonoFeeder>(region.mic);
  feeder->prepare({44100, 2});
  ASSERT_TRUE(feeder->prepared());
  std::vector<float> block(2048, 0.5f);
  feeder->block()(block.data(), 1024, 2);
  const auto got = drain(region.mic);
  EXPECT_NEAR(static_cast<double>(got.size()), 1114.0, 1.0);
  for (const float v : got) ASSERT_FLOAT_EQ(v, 0.5f);
}

TEST(MonoFeeder, UnpreparedShapesWriteNothing) {
  for (const AudioStreamShape shape :
       {AudioStreamShape{48000, 0}, AudioStreamShape{48000, 65}, AudioStreamShape{7999, 1},
        AudioStreamShape{384000.5, 1}, AudioStreamShape{std::nan(""), 1}}) {
    MicRegion region;
    MonoFeeder feeder(region.mic);
    feeder.prepare(shape);
    EXPECT_FALSE(feeder.prepared()) << shape.sampleRate << "/" << shape.channels;
    std::vector<float> block(1024 * 2, 0.5f);
    feeder.consume(block.data(), 1024, 1);
    EXPECT_EQ(region.offered(), 0u);
  }
  MicRegion region;
  MonoFeeder edge(region.mic);
  edge.prepare({384000, 64});
  EXPECT_TRUE(edge.prepared());
}

TEST(MonoFeeder, FeedsOnlyWhileTheMicrophoneIsInUse) {
  MicRegion region;
  auto feeder = std::make_shared<MonoFeeder>(region.mic, region.shm);
  feeder->prepare({48000, 1});
  std::vector<float> block(480, 0.25f);
  room_audio_shm_set_io(region.shm, 0, false);
  feeder->consume(block.data(), 480, 1);
  EXPECT_EQ(region.offered(), 0u);
  room_audio_shm_set_io(region.shm, 0, true);
  feeder->consume(block.data(), 480, 1);
  EXPECT_GT(region.offered(), 400u);
}

TEST(SourceGate, ClosingWaitsForTheRunningBlockAndStopsLaterOnes) {
  MicRegion region;
  MonoFeeder feeder(region.mic);
  feeder.prepare({48000, 1});
  std::vector<float> block(480, 0.25f);
  // A block is running (the test holds the gate as it would).
  ASSERT_TRUE(feeder.gate().tryEnter());
  feeder.consume(block.data(), 480, 1);  // another callback meanwhile: dropped, never waits
  EXPECT_EQ(region.offered(), 0u);
  std::atomic<bool> closed{false};
  std::thread engine([&] {
    feeder.gate().close();
    closed = true;
  });
  const bool closedEarly = closed.load();
  feeder.gate().leave();  // the running block finishes
  engine.join();
  EXPECT_FALSE(closedEarly);
  EXPECT_TRUE(closed.load());
  const auto before = room_audio_ring_get_stats(region.mic);
  feeder.consume(block.data(), 480, 1);
  const auto after = room_audio_ring_get_stats(region.mic);
  EXPECT_EQ(after.written + after.writer_dropped, before.written + before.writer_dropped);
  EXPECT_FALSE(feeder.gate().tryEnter());
}

TEST(LaptopSpeakerPlayer, SilenceUntilPrimedThenTheRing) {
  MicRegion region;  // its ring 0 stands in for the speaker ring
  auto player = std::make_shared<LaptopSpeakerPlayer>(region.mic);
  player->setDeviceRate(48000);
  std::vector<float> ramp(1439);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = 0.5f;
  room_audio_ring_write(region.mic, ramp.data(), ramp.size());
  std::vector<float> out(256 * 2, 1.0f);
  player->block()(out.data(), 256, 2);
  for (const float v : out) ASSERT_EQ(v, 0.0f);  // under 1,440 frames: silence on every channel
  room_audio_ring_write(region.mic, ramp.data(), 100);
  std::fill(out.begin(), out.end(), 1.0f);
  player->render(out.data(), 256, 2);
  EXPECT_FLOAT_EQ(out[100], 0.5f);
  EXPECT_EQ(out[100], out[101]);  // both channels carry the mono sample

  // Without a resampler, or more than 64 channels: silence.
  LaptopSpeakerPlayer bare(region.mic);
  std::fill(out.begin(), out.end(), 1.0f);
  bare.render(out.data(), 256, 2);
  for (const float v : out) ASSERT_EQ(v, 0.0f);
  std::vector<float> wide(65 * 4, 1.0f);
  player->render(wide.data(), 4, 65);
  for (const float v : wide) ASSERT_EQ(v, 0.0f);
  player->gate().close();
  std::fill(out.begin(), out.end(), 1.0f);
  player->render(out.data(), 256, 2);
  for (const float v : out) ASSERT_EQ(v, 0.0f);
}

// A device stalled long enough for the pacer to cut the backlog, then asking more than the pacer
// keeps, at once and in parts (a sound server refilling after it ran dry): the player plays silence
// once and then the ring without a break, nothing from before the stall and no second gap.
TEST(LaptopSpeakerPlayer, AStallIsFollowedByOneGapThenTheRingWithoutBreak) {
  struct Case {
    std::vector<int> burst;
    size_t lateFrames;  // written after the burst, before another request larger than them
  };
  const Case cases[] = {{{1680}, 0}, {{726, 725, 229}, 0}, {{480, 480, 480, 480}, 0}, {{720}, 1'500}};
  for (const auto& [burst, lateFrames] : cases) {
    SCOPED_TRACE(::testing::PrintToString(burst) + " " + std::to_string(lateFrames));
    MicRegion region;
    auto player = std::make_shared<LaptopSpeakerPlayer>(region.mic);
    player->setDeviceRate(48000);
    RampWriter writer{region.mic};
    std::vector<float> out;
    const auto render = [&](int frames, std::vector<float>* into) {
      out.assign(static_cast<size_t>(frames), 1.0f);
      player->render(out.data(), frames, 1);
      if (into) into->insert(into->end(), out.begin(), out.end());
    };
    // Playing: 15 ms asked every 15 ms.
    for (int i = 0; i < 20; ++i) {
      writer.write(720);
      render(720, nullptr);
    }
    writer.write(4'800);  // 100 ms with nobody reading
    std::vector<float> after;
    for (const int frames : burst) render(frames, &after);
    if (lateFrames > 0) {
      // The ring has primed when the rest of the refill comes.
      writer.write(lateFrames);
      render(1'680, &after);
    }
    for (int i = 0; i < 20; ++i) {
      writer.write(720);
      render(720, &after);
    }
    EXPECT_EQ(oneGapThenTheRamp(after), "");
    EXPECT_GE(room_audio_ring_get_stats(region.mic).reader_dropped, 4'800u) << "the backlog is told as dropped";
  }

  // A backlog that came while the player starved (the writer catching up) is cut, and plays at once.
  MicRegion region;
  auto player = std::make_shared<LaptopSpeakerPlayer>(region.mic);
  player->setDeviceRate(48000);
  RampWriter writer{region.mic};
  writer.write(6'000);
  std::vector<float> out(480, 1.0f);
  player->render(out.data(), 480, 1);
  EXPECT_EQ(std::lround(out[0] * 32768.0f), 6'000 - 1'440 + 1) << "the pacer's target, newest first";
}

// Timers that fire only when the test says: the sender's pump runs exactly when called.
class ManualScheduler final : public RoomAudioScheduler {
 public:
  std::shared_ptr<ScheduledWork> repeating(int64_t intervalNanos, tal::base::SerialQueue&,
                                           std::function<void()> handler) override {
    interval = intervalNanos;
    tick = std::move(handler);
    return std::make_shared<ScheduledWork>([this] { cancelled = true; });
  }
  std::shared_ptr<ScheduledWork> once(double, tal::base::SerialQueue&, std::function<void()>) override {
    return std::make_shared<ScheduledWork>([] {});
  }
  std::function<void()> tick;
  int64_t interval = 0;
  bool cancelled = false;
};

struct SenderRig {
  tal::base::VirtualScheduler sched;
  std::unique_ptr<tal::base::VirtualQueue> queue = sched.makeQueue("com.talvane.pontiq.room-audio.speaker");
  std::shared_ptr<ManualScheduler> timers = std::make_shared<ManualScheduler>();
  MicRegion region;
  uint64_t now = 5'000'000'000;
  int sends = 0;
  SpeakerSendResult result = SpeakerSendResult::sent;
  std::vector<std::string> logs;
  std::shared_ptr<SpeakerSender> sender = std::make_shared<SpeakerSender>(
      region.mic, nullptr, *queue, timers, [this] { return now; },
      [this](const int16_t*, int count) {
        EXPECT_EQ(count, 480);
        ++sends;
        return result;
      },
      "speakers", [this](const std::string& line) { logs.push_back(line); });
  void tick() { queue->sync(timers->tick); }
};

TEST(SpeakerSender, PumpsWholePeriodsWithBoundedCatchUp) {
  SenderRig rig;
  rig.sender->start();
  EXPECT_EQ(rig.timers->interval, 10'000'000);
  rig.now += 250'000'000;
  rig.tick();
  EXPECT_EQ(rig.sends, 10);  // 25 periods due, at most 10 per tick; the other 15 are skipped
  rig.tick();
  EXPECT_EQ(rig.sends, 10);
  rig.now += 10'000'000;
  rig.tick();
  EXPECT_EQ(rig.sends, 11);
  rig.sender->stop();
  EXPECT_TRUE(rig.timers->cancelled);
  EXPECT_EQ(rig.logs,
            (std::vector<std::string>{"room_audio.speaker_stopped source=speakers sent=11 dropped=0 failed=0"}));
  rig.now += 100'000'000;
  rig.tick();  // a tick already dispatched finds the sender stopped
  EXPECT_EQ(rig.sends, 11);
  rig.sender->stop();
  EXPECT_EQ(rig.logs.size(), 1u);
}

TEST(SpeakerSender, CountsDroppedPieces) {
  SenderRig rig;
  rig.result = SpeakerSendResult::dropped;
  rig.sender->start();
  rig.sender->start();  // already running: nothing
  for (int i = 0; i < 4; ++i) {
    rig.now += 10'000'000;
    rig.tick();
  }
  rig.sender->stop();
  EXPECT_EQ(rig.logs,
            (std::vector<std::string>{"room_audio.speaker_stopped source=speakers sent=0 dropped=4 failed=0"}));
}

TEST(SpeakerSender, SendsTheRingAsSixteenBitPieces) {
  SenderRig rig;
  std::vector<int16_t> got;
  auto sender = std::make_shared<SpeakerSender>(
      rig.region.mic, nullptr, *rig.queue, rig.timers, [&] { return rig.now; },
      [&](const int16_t* s, int n) {
        got.assign(s, s + n);
        return SpeakerSendResult::failed;
      },
      "tap", [&](const std::string& line) { rig.logs.push_back(line); });
  std::vector<float> half(1440, 0.5f);
  room_audio_ring_write(rig.region.mic, half.data(), half.size());
  sender->start();
  rig.now += 10'000'000;
  rig.tick();
  ASSERT_EQ(got.size(), 480u);
  EXPECT_EQ(got[0], 16384);
  sender->stop();
  EXPECT_EQ(rig.logs, (std::vector<std::string>{"room_audio.speaker_stopped source=tap sent=0 dropped=0 failed=1"}));
}

// The sender's queue held up long enough for the pacer to cut the backlog: the overdue pieces go
// out silent, and the room then hears the ring without a break.
TEST(SpeakerSender, AStallIsFollowedByOneGapThenTheRingWithoutBreak) {
  SenderRig rig;
  std::vector<float> heard;
  auto sender = std::make_shared<SpeakerSender>(
      rig.region.mic, nullptr, *rig.queue, rig.timers, [&] { return rig.now; },
      [&](const int16_t* s, int n) {
        for (int i = 0; i < n; ++i) heard.push_back(static_cast<float>(s[i]) / 32768.0f);
        return SpeakerSendResult::sent;
      },
      "speakers", [](const std::string&) {});
  RampWriter writer{rig.region.mic};
  writer.write(1'440);
  sender->start();
  const auto play = [&](int periods) {
    for (int i = 0; i < periods; ++i) {
      rig.now += 10'000'000;
      writer.write(480);
      rig.queue->sync(rig.timers->tick);
    }
  };
  play(20);
  rig.now += 100'000'000;  // ten periods without a tick, the helper writing on
  writer.write(4'800);
  heard.clear();
  rig.queue->sync(rig.timers->tick);
  EXPECT_EQ(heard.size(), 4'800u) << "the overdue periods are sent";
  play(20);
  sender->stop();
  EXPECT_EQ(oneGapThenTheRamp(heard), "");
}

TEST(SpeakerSender, NeverStartedLogsNothing) {
  SenderRig rig;
  rig.sender->stop();
  EXPECT_TRUE(rig.logs.empty());
}

}  // namespace
}  // namespace pontiq::audio
