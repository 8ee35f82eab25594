#include "sidecar/core/rate_matcher.h"

#include <cmath>
#include <limits>
#include <numeric>

#include <gtest/gtest.h>

namespace sidecar::core {
namespace {

using Kind = RateMatcher::Stage::Kind;

TEST(RateMatcher, StageChoice) {
  struct Case {
    double rate;
    RateMatcher::Stage stage;
  };
  const Case cases[] = {
      {48000, {Kind::passthrough, 0}}, {96000, {Kind::fir, 2}},     {192000, {Kind::fir, 4}},
      {144000, {Kind::fir, 3}},        {44100, {Kind::linear, 0}},  {32000, {Kind::linear, 0}},
      {88200, {Kind::linear, 0}},      {100000, {Kind::linear, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(RateMatcher::stage(c.rate), c.stage) << c.rate;
}

TEST(RateMatcher, ChooseSourceRate) {
  EXPECT_EQ(chooseSourceRate(96000.0, 48000), (SourceRateChoice{96000, true}));
  EXPECT_EQ(chooseSourceRate(8000.0, 48000), (SourceRateChoice{8000, true}));
  EXPECT_EQ(chooseSourceRate(768000.0, 48000), (SourceRateChoice{768000, true}));
  EXPECT_EQ(chooseSourceRate(7999.0, 44100), (SourceRateChoice{44100, false}));
  EXPECT_EQ(chooseSourceRate(768001.0, 44100), (SourceRateChoice{44100, false}));
  EXPECT_EQ(chooseSourceRate(std::nullopt, 44100), (SourceRateChoice{44100, false}));
  EXPECT_EQ(chooseSourceRate(std::nan(""), 44100), (SourceRateChoice{44100, false}));
}

TEST(FirDecimator, Ratio2Design) {
  const auto c = FirDecimator::coefficients(2, 16);
  ASSERT_EQ(c.size(), 33u);
  double sum = 0;
  for (const double v : c) sum += v;
  EXPECT_NEAR(sum, 1.0, 1e-15);
  for (size_t i = 0; i < 33; ++i) EXPECT_NEAR(c[i], c[32 - i], 1e-15) << i;  // symmetric
  // Centre tap: Blackman window 1 times 2 fc (fc = 0.225), before normalising.
  FirDecimator fir(2, 16);
  EXPECT_EQ(fir.taps()[16], static_cast<float>(c[16]));

  // A constant input: the first output is taps[32] x x[0], and once the history is full the
  // output reaches the DC gain of 1.
  std::vector<float> ones(200, 1.0f), out;
  fir.process(ones.data(), 1, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], fir.taps()[32] * 1.0f);
  fir.process(ones.data() + 1, 199, out);
  EXPECT_EQ(out.size(), 100u);  // output k aligns with input 2k
  EXPECT_NEAR(out.back(), 1.0f, 1e-6f);
  EXPECT_NEAR(out[17], 1.0f, 1e-6f);  // window ends at input 34: 33 real samples
}

TEST(FirDecimator, Weights) {
  struct Case {
    int ratio;
    size_t index;
    float tap;
  };
  const Case cases[] = {
      {2, 0, 1.622937021376078e-19f}, {2, 1, 5.278834214550443e-05f}, {2, 8, -0.012867019511759281f},
      {2, 15, 0.3094791769981384f},   {2, 16, 0.4500337541103363f},   {2, 32, 1.622937021376078e-19f},
      {4, 32, 0.22501719443618975f},  {4, 31, 0.20592597532949333f},
  };
  for (const auto& c : cases) {
    FirDecimator fir(c.ratio, 16);
    ASSERT_EQ(fir.taps().size(), size_t(c.ratio * 16 + 1));
    EXPECT_FLOAT_EQ(fir.taps()[c.index], c.tap) << c.ratio << "/" << c.index;
  }
}

TEST(FirDecimator, BatchSplitDoesNotChangeOutput) {
  std::vector<float> x(1000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(float(i) * 0.37f);
  FirDecimator whole(4, 16), split(4, 16);
  std::vector<float> a, b;
  whole.process(x.data(), 1000, a);
  split.process(x.data(), 3, b);
  split.process(x.data() + 3, 0, b);
  split.process(x.data() + 3, 500, b);
  split.process(x.data() + 503, 497, b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.size(), 250u);
}

TEST(FirDecimator, StopbandIsAttenuated) {
  // A tone near the old Nyquist (20 kHz at 96 kHz) must not fold into the 48 kHz output.
  FirDecimator fir(2, 16);
  std::vector<float> x(9600), out;
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(2 * M_PI * 30000.0 * double(i) / 96000.0));
  fir.process(x.data(), int64_t(x.size()), out);
  float peak = 0;
  for (size_t i = 100; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
  EXPECT_LT(peak, 0.01f);
}

TEST(LinearResampler, CarriesPositionAcrossBlocks) {
  LinearResampler r(24000, 48000);
  std::vector<float> out;
  const float a[] = {0, 1};
  r.process(a, 2, out);
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.5f}));
  EXPECT_EQ(r.pos(), -1.0);
  const float b[] = {2};
  out.clear();
  r.process(b, 1, out);
  EXPECT_EQ(out, (std::vector<float>{1.0f, 1.5f}));
  EXPECT_EQ(r.pos(), -1.0);
  out.clear();
  r.process(b, 0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(r.pos(), -1.0);
}

TEST(LinearResampler, OutputCountFollowsTheRatio) {
  for (const double rate : {44100.0, 32000.0, 88200.0, 100000.0}) {
    LinearResampler r(rate, 48000);
    std::vector<float> x(441, 0.25f), out;
    for (int i = 0; i < 100; ++i) r.process(x.data(), 441, out);
    const double expected = 44100.0 * 48000.0 / rate;
    EXPECT_NEAR(double(out.size()), expected, 2.0) << rate;
    for (const float v : out) ASSERT_EQ(v, 0.25f);
  }
}

TEST(RateMatcher, Timeline) {
  RateMatcher m(48000);
  std::vector<float> in(48000, 0.1f), out;
  EXPECT_EQ(m.process(in.data(), 1, out), 0u);
  EXPECT_EQ(m.elapsedNs(), 20'833u);
  m.process(in.data(), 47'999, out);
  EXPECT_EQ(m.elapsedNs(), 1'000'000'000u);
  EXPECT_EQ(out.size(), 48'000u);

  EXPECT_FALSE(m.update(48000));
  EXPECT_FALSE(m.update(7999));
  EXPECT_TRUE(m.update(44100));
  EXPECT_EQ(m.elapsedNs(), 1'000'000'000u);
  EXPECT_EQ(m.currentStage().kind, Kind::linear);
  EXPECT_EQ(m.process(in.data(), 441, out), 1'000'000'000u);
  EXPECT_EQ(m.elapsedNs(), 1'010'000'000u);
  m.skip(441);
  EXPECT_EQ(m.elapsedNs(), 1'020'000'000u);

  EXPECT_EQ(m.reanchor(1'018'000'000), -2'000'000);
  EXPECT_EQ(m.elapsedNs(), 1'020'000'000u);
  EXPECT_EQ(m.reanchor(1'023'000'000), 3'000'000);
  EXPECT_EQ(m.elapsedNs(), 1'023'000'000u);
}

TEST(RateMatcher, UpdateToTheSameRateKeepsFirHistory) {
  RateMatcher kept(96000), fresh(96000);
  std::vector<float> x(64, 1.0f), a, b;
  kept.process(x.data(), 64, a);
  EXPECT_FALSE(kept.update(96000));
  a.clear();
  kept.process(x.data(), 64, a);
  fresh.process(x.data(), 64, b);
  EXPECT_NE(a, b);  // the first has 64 samples of history behind it
  EXPECT_EQ(a.size(), 32u);
}

TEST(RateMatcher, OutOfRangeRateStandsInAs48k) {
  RateMatcher m(1000);
  EXPECT_EQ(m.sourceRate(), 48000);
  EXPECT_EQ(m.currentStage().kind, Kind::passthrough);
}

TEST(RateMatcher, AnchoredBatchStart) {
  EXPECT_EQ(anchoredBatchStartNs(1'000'000'000, 480, 4800, 48000), 910'000'000u);
  EXPECT_EQ(anchoredBatchStartNs(1'000'000'000, 480, 480, 48000), 1'000'000'000u);
  EXPECT_EQ(anchoredBatchStartNs(50'000'000, 480, 4800, 48000), 0u);
  EXPECT_EQ(anchoredBatchStartNs(1'000, 1, 2, 3), 0u);
  EXPECT_EQ(anchoredBatchStartNs(1'000'000'000, 1, 2, 3), 666'666'667u);  // half away from zero
  EXPECT_EQ(anchoredBatchStartNs(1'000'000'000, 1, 2, 0), 0u);
}

TEST(FloatToS16, Conversions) {
  struct Case {
    float in;
    int16_t out;
  };
  const Case cases[] = {
      {0.5f, 16384},
      {-0.5f, -16384},
      {1.5f, 32767},
      {-1.5f, -32767},
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.0000152f, 0},
      {0.0f, 0},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32767},
      {std::nanf(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(floatToS16(c.in), c.out) << c.in;
}

TEST(DeliveredRateWindow, Reports) {
  struct Case {
    uint64_t framesPerBuffer;  // per 10 ms of host time
    bool reports;
  };
  for (const Case c : {Case{480, false}, Case{474, true}}) {
    DeliveredRateWindow w;
    std::optional<DeliveredRateWindow::Report> report;
    uint64_t frame = 0;
    for (int i = 0; i <= 500 && !report; ++i) {
      report = w.observe(frame, 1'000'000'000 + uint64_t(i) * 10'000'000, 480, 48000);
      frame += c.framesPerBuffer;
    }
    EXPECT_EQ(report.has_value(), c.reports);
    if (report) {
      EXPECT_DOUBLE_EQ(report->delivered, 47'400);
      EXPECT_EQ(report->spanNs, 5'000'000'000u);
      EXPECT_EQ(report->frames, 237'000u);
    }
  }
}

TEST(DeliveredRateWindow, HostJumpRestartsTheWindow) {
  DeliveredRateWindow w;
  EXPECT_FALSE(w.observe(0, 1'000'000'000, 480, 48000));
  EXPECT_FALSE(w.observe(480, 1'010'000'000, 480, 48000));
  // Four buffers of host time beyond the frame count: a gap, not a slow device.
  EXPECT_FALSE(w.observe(960, 1'060'000'000, 480, 48000));
  // The window restarted at the jump: 5 s later at the nominal rate nothing is reported, though
  // measured from the first point the rate would look 1 % slow.
  EXPECT_FALSE(w.observe(960 + 240'000, 6'060'000'000, 480, 48000));
  EXPECT_FALSE(w.observe(0, 1, 480, 0));
}

TEST(DeliveredRateWindow, Mismatch) {
  EXPECT_EQ(deliveredRateMismatch(237'000, 5'000'000'000, 48000), 47'400);
  EXPECT_EQ(deliveredRateMismatch(240'000, 5'000'000'000, 48000), std::nullopt);
  EXPECT_EQ(deliveredRateMismatch(1, 0, 48000), std::nullopt);
  EXPECT_EQ(deliveredRateMismatch(1, 1, 0), std::nullopt);
}

}  // namespace
}  // namespace sidecar::core
