#include "pontiq/audio/sample_conversion.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "pontiq/audio/linear_resampler.h"

namespace pontiq::audio {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(SampleConversion, Int16Sample) {
  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {
      {1.0f, 32767},
      {-1.0f, -32768},
      {0.5f, 16384},
      {0.5f / 32768, 1},
      {-0.5f / 32768, -1},
      {0.49f / 32768, 0},
      {kInf, 32767},
      {-kInf, -32768},
      {std::nanf(""), 0},
      {2.0f, 32767},
      {-2.0f, -32768},
      {0.0f, 0},
      {32766.5f / 32768, 32767},
  };
  for (const auto& c : cases) EXPECT_EQ(int16Sample(c.in), c.out) << c.in;
}

TEST(SampleConversion, FloatSample) {
  EXPECT_EQ(floatSample(-32768), -1.0f);
  EXPECT_EQ(floatSample(32767), 32767.0f / 32768.0f);
  EXPECT_EQ(floatSample(0), 0.0f);
  for (int s = -32768; s <= 32767; s += 7) ASSERT_EQ(int16Sample(floatSample(int16_t(s))), s);
}

TEST(SampleConversion, Downmix) {
  struct Case {
    std::vector<float> in;
    int channels;
    std::vector<float> out;
  };
  const float nan = std::nanf("");
  const std::vector<Case> cases = {
      {{1.0f, nan}, 2, {0.5f}},
      {{1.0f, 1.0f}, 2, {1.0f}},
      {{nan}, 1, {0.0f}},
      {{kInf, 0.25f}, 1, {0.0f, 0.25f}},
      {{0.3f, 0.6f, 0.9f, -kInf, 0.0f, 0.3f}, 3, {0.6f, 0.1f}},
  };
  for (const auto& c : cases) {
    std::vector<float> out(c.out.size(), -9.0f);
    downmixToMono(c.in.data(), int(c.out.size()), c.channels, out.data());
    for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]);
  }
  float untouched = -9.0f;
  downmixToMono(nullptr, 0, 2, &untouched);
  downmixToMono(nullptr, 4, 0, &untouched);
  EXPECT_EQ(untouched, -9.0f);
}

TEST(LinearResampler, EqualRatesLagByOneFrame) {
  LinearResampler r(48000, 48000, 1024);
  std::vector<float> in(10), out(32);
  for (int i = 0; i < 10; ++i) in[size_t(i)] = float(i + 1);
  ASSERT_EQ(r.push(in.data(), 10, out.data(), 32), 9);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(out[size_t(i)], float(i + 1));
  const float more[] = {11};
  ASSERT_EQ(r.push(more, 1, out.data(), 32), 1);
  EXPECT_EQ(out[0], 10.0f);
  EXPECT_EQ(r.push(more, 0, out.data(), 32), 0);
}

TEST(LinearResampler, MaxOutput) {
  EXPECT_EQ(LinearResampler(44100, 48000, 1024).maxOutput(1024), 1117);
  EXPECT_EQ(LinearResampler(48000, 48000, 1024).maxOutput(480), 482);
  // No push ever exceeds it.
  for (const double rate : {8000.0, 44100.0, 96000.0, 384000.0}) {
    LinearResampler r(rate, 48000, 1024);
    std::vector<float> in(1024, 0.5f), out(size_t(r.maxOutput(1024)) + 16);
    for (int i = 0; i < 50; ++i) {
      const int n = 1 + (i * 379) % 1024;
      ASSERT_LE(r.push(in.data(), n, out.data(), int(out.size())), r.maxOutput(n)) << rate;
    }
  }
}

TEST(LinearResampler, PullAsksForExactlyWhatItNeeds) {
  LinearResampler r(48000, 48000, 1024);
  std::vector<int> asks;
  int next = 0;
  auto fill = [&](float* dst, int k) {
    asks.push_back(k);
    for (int i = 0; i < k; ++i) dst[i] = float(next++);
  };
  std::vector<float> out(480);
  r.pull(out.data(), 480, fill);
  EXPECT_EQ(asks, std::vector<int>{481});
  for (int i = 0; i < 480; ++i) ASSERT_EQ(out[size_t(i)], float(i));
  r.pull(out.data(), 480, fill);
  EXPECT_EQ(asks, (std::vector<int>{481, 480}));
  EXPECT_EQ(out[0], 480.0f);  // continuous across pulls
  r.pull(out.data(), 0, fill);
  EXPECT_EQ(asks.size(), 2u);
}

TEST(LinearResampler, PullFromDeviceRateKeepsARampContinuous) {
  // 48 kHz ring to a 44.1 kHz device: the output is a ramp with a constant slope.
  LinearResampler r(48000, 44100, 1024);
  int next = 0;
  auto fill = [&](float* dst, int k) {
    for (int i = 0; i < k; ++i) dst[i] = float(next++);
  };
  std::vector<float> out(441);
  float prev = -1;
  for (int block = 0; block < 20; ++block) {
    r.pull(out.data(), 441, fill);
    for (const float v : out) {
      if (prev >= 0) {
        ASSERT_NEAR(v - prev, 48000.0 / 44100.0, 1e-3);
      }
      prev = v;
    }
  }
}

TEST(LinearResampler, FullFifoDropsTheRestOfABurst) {
  LinearResampler r(48000, 48000, 16);  // capacity 21
  EXPECT_EQ(r.capacity(), 21);
  std::vector<float> in(100, 1.0f), out(4);
  // Output room for only 4 frames: the fifo fills and the rest of the burst is dropped.
  EXPECT_EQ(r.push(in.data(), 100, out.data(), 4), 4);
  std::vector<float> big(64);
  // The 21 frames kept come out next (the dropped 75 never do), and the resampler is not jammed
  // by the full fifo.
  EXPECT_EQ(r.push(in.data(), 1, big.data(), 64), 21);
  EXPECT_EQ(r.push(in.data(), 5, big.data(), 64), 5);
}

}  // namespace
}  // namespace pontiq::audio
