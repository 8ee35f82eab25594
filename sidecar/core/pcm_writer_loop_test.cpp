#include "sidecar/core/pcm_writer_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "sidecar/core/host_clock.h"
#include "sidecar/core/testing/frame_sink.h"

namespace sidecar::core {
namespace {

constexpr uint64_t k2To48 = uint64_t{1} << 48;
constexpr uint64_t kMs = 1'000'000;

// One capture's writer driven pass by pass, with the I/O procedure's side played by `deliver`.
struct Rig {
  CaptureChannel ch;
  Atomic<uint64_t> dropped{0};
  testing::FrameSink sink;
  FrameWriter writer{sink.fd()};
  std::vector<std::string> logs;
  uint64_t now = 2'000'000'000'000;  // host ticks (nanoseconds)
  int sleeps = 0;
  std::unique_ptr<PcmWriterLoop> loop;

  explicit Rig(uint32_t rate = 48'000, int channels = 1) {
    ch.channels = channels;
    ch.sourceRate.store(rate);
    loop = std::make_unique<PcmWriterLoop>(
        ch, dropped, writer, [this](std::string_view t) { logs.emplace_back(t); },
        WriterLoopClock{[this] { return now; }, [](uint64_t t) { return t; }, [this] { ++sleeps; }});
  }

  // A buffer of `frames` frames (of `value`) that began at host time `host`.
  void deliver(uint64_t frames, uint64_t host, float value = 0.25f) {
    std::vector<float> samples(frames * static_cast<uint64_t>(ch.channels), value);
    if (ch.firstHostTime.load() == 0) ch.firstHostTime.store(host);
    const int64_t stored = ch.ring.write(samples.data(), static_cast<int64_t>(samples.size()), ch.channels);
    if (stored > 0) ch.latestBuffer.store(packLatestBuffer(host, static_cast<uint64_t>(stored) / ch.channels));
  }
  // Samples the ring must refuse: it is filled to the brim first.
  void overflow(int64_t refused) {
    std::vector<float> fill(static_cast<size_t>(ch.ring.capacity() - ch.ring.fillLevel()), 0.25f);
    ch.ring.write(fill.data(), static_cast<int64_t>(fill.size()), 1);
    std::vector<float> more(static_cast<size_t>(refused), 0.25f);
    ch.ring.write(more.data(), refused, 1);
  }
  void drain() {
    while (ch.ring.fillLevel() > 0) loop->pass();
  }
  void setRate(uint32_t generation, uint32_t rate) { ch.sourceRate.store((uint64_t{generation} << 32) | rate); }
  std::vector<uint64_t> stamps() const {
    std::vector<uint64_t> out;
    for (const auto& f : sink.pcmFrames()) out.push_back(f.timestamp());
    return out;
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : logs) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

TEST(PcmWriterLoop, StampsFollowTheSampleCountIncludingDroppedFrames) {
  constexpr uint64_t base = 1'000'000'000'000;
  for (const int64_t droppedFrames : {0, 240}) {
    SCOPED_TRACE(droppedFrames);
    Rig rig;
    rig.deliver(480, base);
    EXPECT_EQ(rig.loop->pass(), PcmWriterLoop::Pass::wrote);
    // A buffer's own host time does not move the stamps; only the count of frames does.
    if (droppedFrames > 0) {
      rig.overflow(droppedFrames);
    } else {
      rig.deliver(960, base + 99 * kMs);
    }
    EXPECT_EQ(rig.loop->pass(), PcmWriterLoop::Pass::wrote);
    const auto stamps = rig.stamps();
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_EQ(stamps[0], base);
    EXPECT_EQ(stamps[1], base + (droppedFrames > 0 ? 15 : 10) * kMs);
    EXPECT_EQ(rig.sink.pcmFrames()[0].samples().size(), 480u);
  }
}

TEST(PcmWriterLoop, DroppedFramesCountAt48kHzAndMoveTheTimeline) {
  struct Case {
    uint32_t rate;
    int64_t refused;
    uint64_t pending;
    uint64_t timelineMoveNs;
  };
  const Case cases[] = {
      {44'100, 4'410, 4'800, 100 * kMs},
      {768'000, 1, 1, 1'302},  // less than one output sample still counts as one
      {48'000, 480, 480, 10 * kMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    Rig withDrops(c.rate), without(c.rate);
    withDrops.deliver(1, 1'000'000'000'000);
    without.deliver(1, 1'000'000'000'000);
    withDrops.overflow(c.refused);
    without.overflow(0);
    withDrops.drain();
    without.drain();
    EXPECT_EQ(withDrops.dropped.load(), c.pending);
    EXPECT_EQ(without.dropped.load(), 0u);
    const int64_t moved =
        static_cast<int64_t>(withDrops.loop->matcher().elapsedNs()) - static_cast<int64_t>(without.loop->matcher().elapsedNs());
    EXPECT_NEAR(static_cast<double>(moved), static_cast<double>(c.timelineMoveNs), 1.0);
  }
}

TEST(PcmWriterLoop, RateChangeReanchorsAndSaysHowFarTheTimelineMoved) {
  struct Case {
    const char* name;
    uint64_t base;
    uint32_t generation;
    uint32_t rate;
    int64_t measuredAheadNs;  // where the batch really began, against the timeline
    std::string line;
    uint64_t secondStampFromBase;
  };
  const Case cases[] = {
      {"ahead", 1'000'000'000'000, 1, 44'100, 1'500'000,
       "source rate changed: 48000 Hz \u2192 44100 Hz (aggregate nominal rate, 1 notice), timeline corrected +1.5 ms",
       11'500'000},
      {"behind", 1'000'000'000'000, 1, 44'100, -400'000,
       "source rate changed: 48000 Hz \u2192 44100 Hz (aggregate nominal rate, 1 notice), timeline anchor 0.4 ms "
       "behind the last sent frame, held there (never backwards)",
       10'000'000},
      {"and back", 1'000'000'000'000, 2, 48'000, 2'000'000,
       "source rate changed and back: still 48000 Hz (aggregate nominal rate, 2 notices), timeline corrected +2.0 ms",
       12'000'000},
      // The host clock's low 48 bits wrap between the first buffer and the re-anchoring one.
      {"across 2^48", k2To48 - 5 * kMs, 1, 44'100, 1'500'000,
       "source rate changed: 48000 Hz \u2192 44100 Hz (aggregate nominal rate, 1 notice), timeline corrected +1.5 ms",
       11'500'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.now = c.base + 2'000'000'000;
    rig.deliver(480, c.base);
    rig.loop->pass();
    rig.setRate(c.generation, c.rate);
    const uint64_t frames = c.rate / 100;
    rig.deliver(frames, static_cast<uint64_t>(static_cast<int64_t>(c.base + 10 * kMs) + c.measuredAheadNs));
    rig.loop->pass();
    ASSERT_EQ(rig.logs.size(), 1u);
    EXPECT_EQ(rig.logs[0], c.line);
    const auto stamps = rig.stamps();
    ASSERT_EQ(stamps.size(), 2u);
    EXPECT_EQ(stamps[1], c.base + c.secondStampFromBase);
  }
}

TEST(PcmWriterLoop, ANoticeWaitsForABatchThatEmptiesTheRing) {
  Rig rig;
  rig.deliver(480, 1'000'000'000'000);
  rig.loop->pass();
  rig.deliver(40'000, 1'000'010'000'000);  // more than one read takes
  rig.setRate(1, 44'100);
  rig.loop->pass();
  EXPECT_TRUE(rig.logs.empty());
  EXPECT_GT(rig.ch.ring.fillLevel(), 0);
  rig.loop->pass();
  ASSERT_EQ(rig.logs.size(), 1u);
  EXPECT_EQ(rig.count("source rate changed: 48000 Hz \u2192 44100 Hz (aggregate nominal rate, 1 notice), "), 1);
}

TEST(PcmWriterLoop, BeforeTheFirstBufferStampsComeFromTheHostClock) {
  Rig rig;
  std::vector<float> samples(480, 0.25f);
  rig.ch.ring.write(samples.data(), 480, 1);
  rig.setRate(1, 44'100);
  rig.loop->pass();
  EXPECT_EQ(rig.logs,
            std::vector<std::string>{
                "source rate changed: 48000 Hz \u2192 44100 Hz (aggregate nominal rate, before the first buffer)"});
  EXPECT_EQ(rig.stamps(), std::vector<uint64_t>{rig.now});
}

TEST(PcmWriterLoop, SilenceIsReportedOnceAfterTenSecondsUnlessSoundWasHeard) {
  const std::string warning =
      "WARNING: 10 s of pure digital silence since start_tap \u2014 likely the System Audio Recording permission is "
      "missing (tap creation succeeds but delivers silence) or nothing is playing";
  struct Case {
    int soundInBatch;  // -1: none
    int warnedAfterBatch;  // -1: never
  };
  // Batches of 100 ms: the hundredth reaches 10 s of timeline.
  for (const Case c : {Case{-1, 100}, Case{3, -1}, Case{150, 100}}) {
    SCOPED_TRACE(c.soundInBatch);
    for (int capture = 0; capture < 2; ++capture) {  // a new capture starts with fresh flags
      Rig rig;
      for (int batch = 1; batch <= 200; ++batch) {
        rig.deliver(4'800, 1'000'000'000'000 + static_cast<uint64_t>(batch) * 100 * kMs,
                    batch == c.soundInBatch ? 0.5f : 0.0f);
        rig.loop->pass();
        const bool shouldHaveWarned = c.warnedAfterBatch >= 0 && batch >= c.warnedAfterBatch;
        ASSERT_EQ(rig.count(warning), shouldHaveWarned ? 1 : 0) << "batch " << batch;
      }
    }
  }
}

TEST(PcmWriterLoop, ASlowDeviceIsReportedOnceUnlessARateNoticeFollowsWithinASecond) {
  constexpr uint64_t h0 = 1'000'000'000'000;
  // 1.25 % slow: 47,400 frames per second of host time at a nominal 48 kHz.
  auto hostOf = [&](uint64_t k) {
    return h0 + static_cast<uint64_t>(std::llround(static_cast<double>(k) * 480e9 / 47'400.0));
  };
  for (const bool noticeInTheSecond : {false, true}) {
    SCOPED_TRACE(noticeInTheSecond);
    Rig rig;
    rig.now = h0 + 100'000'000'000;
    std::vector<uint64_t> warnedAt;
    for (uint64_t k = 0; k < 1'100; ++k) {  // about 11 s: a later span would warn again after the notice
      const uint64_t h = hostOf(k);
      if (noticeInTheSecond && h >= h0 + 5'500 * kMs && rig.ch.sourceRate.load() >> 32 == 0) rig.setRate(1, 48'000);
      rig.deliver(480, h);
      const size_t before = rig.logs.size();
      rig.loop->pass();
      for (size_t i = before; i < rig.logs.size(); ++i) {
        if (rig.logs[i].rfind("WARNING: the aggregate delivered", 0) == 0) warnedAt.push_back(h);
      }
    }
    if (noticeInTheSecond) {
      EXPECT_TRUE(warnedAt.empty());
      EXPECT_EQ(rig.count("source rate changed and back: still 48000 Hz (aggregate nominal rate, 1 notice), "), 1);
    } else {
      ASSERT_EQ(warnedAt.size(), 1u);
      // The 5 s span closes at about 5.0 s; the warning comes one second of device time later.
      EXPECT_GE(warnedAt[0], h0 + 6'000 * kMs);
      EXPECT_LT(warnedAt[0], h0 + 6'100 * kMs);
      EXPECT_EQ(rig.count("WARNING: the aggregate delivered 47400 Hz (237120 frames in 5.003 s of host time) but its "
                          "nominal rate is 48000 Hz \u2014 timestamps and pitch assume the nominal rate"),
                1);
    }
  }
}

TEST(PcmWriterLoop, FramesAreAveragedToMono) {
  Rig rig(48'000, 2);
  std::vector<float> samples;
  for (int i = 0; i < 480; ++i) {
    samples.push_back(0.5f);
    samples.push_back(-0.25f);
  }
  rig.ch.firstHostTime.store(1);
  rig.ch.ring.write(samples.data(), static_cast<int64_t>(samples.size()), 2);
  rig.loop->pass();
  const auto frames = rig.sink.pcmFrames();
  ASSERT_EQ(frames.size(), 1u);
  const auto pcm = frames[0].samples();
  ASSERT_EQ(pcm.size(), 480u);
  EXPECT_EQ(pcm[0], floatToS16(0.125f));
}

TEST(PcmWriterLoop, AfterStopEverythingTheRingHeldIsWrittenBeforeTheLoopEnds) {
  Rig rig;
  rig.deliver(100'000, 1'000'000'000'000);
  rig.ch.stopWriter.store(true);
  rig.loop->run();
  EXPECT_TRUE(rig.ch.writerDone.try_acquire());
  size_t written = 0;
  for (const auto& f : rig.sink.pcmFrames()) written += f.samples().size();
  EXPECT_EQ(written, 100'000u);
  EXPECT_EQ(rig.sleeps, 0);
}

TEST(PcmWriterLoop, AnEmptyRingSleepsUntilStopped) {
  Rig rig;
  EXPECT_EQ(rig.loop->pass(), PcmWriterLoop::Pass::idle);
  EXPECT_EQ(rig.sleeps, 1);
  rig.ch.stopWriter.store(true);
  EXPECT_EQ(rig.loop->pass(), PcmWriterLoop::Pass::stopped);
}

TEST(HostTime48, TheLatestBufferTimeIsRebuiltFromTheClock) {
  struct Case {
    uint64_t low48, now, full;
  };
  const Case cases[] = {
      {5'000, 9'000, 5'000},
      {k2To48 - 500, k2To48 + 1'000, k2To48 - 500},  // the buffer came just before the wrap
      {200, k2To48 + 1'000, k2To48 + 200},
      {k2To48 - 1, 3 * k2To48 + 7, 3 * k2To48 - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unwrapHostTime48(c.low48, c.now), c.full) << c.low48 << " at " << c.now;
  }
  EXPECT_EQ(packLatestBuffer(k2To48 + 3, 70'000), (uint64_t{65'535} << 48) | 3);
}

}  // namespace
}  // namespace sidecar::core
