#include "platform/audio/tap_mixer.h"

#include <gtest/gtest.h>

#include <thread>

namespace platform::audio {
namespace {

constexpr size_t kCycle = TapMixer::kFramesPerCycle;

std::vector<float> constant(size_t frames, uint32_t channels, float value) {
  return std::vector<float>(frames * channels, value);
}

TEST(TapMixer, SumsStreamsAndFillsWhatIsMissingWithSilence) {
  TapMixer mixer(2);
  auto a = mixer.addStream();
  auto b = mixer.addStream();
  a->write(constant(kCycle, 2, 0.25f));
  b->write(constant(kCycle / 2, 2, 0.5f));  // half a period short
  std::vector<float> out(kCycle * 2, 9.0f);
  mixer.mix(out);
  EXPECT_EQ(out[0], 0.75f);
  EXPECT_EQ(out[kCycle - 1], 0.75f);
  EXPECT_EQ(out[kCycle], 0.25f);
  EXPECT_EQ(out.back(), 0.25f);

  mixer.removeStream(a);
  EXPECT_EQ(mixer.streamCount(), 1u);
  mixer.mix(out);
  EXPECT_EQ(out, std::vector<float>(kCycle * 2, 0.0f)) << "a stream with nothing buffered adds silence";
}

TEST(TapMixer, AStreamFarAheadLosesItsOldestFrames) {
  TapMixer mixer(1);
  auto ring = mixer.addStream();
  // 300 ms, numbered, in one burst: only the newest 200 ms after this period may stay.
  std::vector<float> burst(14'400);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<float>(i);
  ASSERT_EQ(ring->write(burst), burst.size());
  std::vector<float> out(kCycle);
  mixer.mix(out);
  const size_t firstKept = burst.size() - TapMixer::kMaxAheadFrames - kCycle;
  EXPECT_EQ(out.front(), static_cast<float>(firstKept));
  EXPECT_EQ(out.back(), static_cast<float>(firstKept + kCycle - 1));
  EXPECT_EQ(ring->available(), TapMixer::kMaxAheadFrames);
}

TEST(FrameRing, DropsWhatDoesNotFitAndKeepsOrderAcrossThreads) {
  FrameRing full(1, 4);
  EXPECT_EQ(full.write(std::vector<float>{1, 2, 3, 4, 5, 6}), 4u);
  std::vector<float> out(4);
  EXPECT_EQ(full.addInto(out, 4), 4u);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));

  FrameRing ring(2, 64);
  constexpr size_t kFrames = 200'000;
  std::thread producer([&] {
    size_t next = 0;
    while (next < kFrames) {
      const float frame[] = {static_cast<float>(next), -static_cast<float>(next)};
      next += ring.write(frame);
    }
  });
  size_t expected = 0;
  std::vector<float> frame(2);
  while (expected < kFrames) {
    frame.assign(2, 0.0f);
    if (ring.addInto(frame, 1) == 0) continue;
    ASSERT_EQ(frame[0], static_cast<float>(expected));
    ASSERT_EQ(frame[1], -static_cast<float>(expected));
    ++expected;
  }
  producer.join();
}

}  // namespace
}  // namespace platform::audio
