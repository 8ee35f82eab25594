#include "sidecar/core/rate_matcher.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sidecar::core {
namespace {

constexpr uint64_t kNanos = 1'000'000'000;

bool usableRate(double rate) {
  return rate >= kMinSourceRate && rate <= kMaxSourceRate;
}

uint64_t gcd(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

SourceRateChoice chooseSourceRate(std::optional<double> aggregateNominal, double tapStated) {
  if (aggregateNominal && usableRate(*aggregateNominal)) return {*aggregateNominal, true};
  return {tapStated, false};
}

std::vector<double> FirDecimator::coefficients(int ratio, int tapsPerPhase) {
  const int64_t n = int64_t{ratio} * tapsPerPhase;
  const double fc = 0.45 / ratio;
  constexpr double pi = std::numbers::pi;
  std::vector<double> c(static_cast<size_t>(n + 1));
  for (int64_t i = 0; i <= n; ++i) {
    const double x = static_cast<double>(i) - 0.5 * static_cast<double>(n);
    const double h = x != 0 ? std::sin(2 * pi * fc * x) / (pi * x) : 2 * fc;
    const double di = static_cast<double>(i);
    const double dn = static_cast<double>(n);
    const double w = 0.42 - 0.5 * std::cos(2 * pi * di / dn) + 0.08 * std::cos(4 * pi * di / dn);
    c[static_cast<size_t>(i)] = w * h;
  }
  double sum = 0;
  for (const double v : c) sum += v;
  for (double& v : c) v /= sum;
  return c;
}

FirDecimator::FirDecimator(int ratio, int tapsPerPhase)
    : ratio_(std::max(ratio, 1)), n_(int64_t{std::max(ratio, 1)} * tapsPerPhase), nextCenter_(n_) {
  for (const double c : coefficients(ratio_, tapsPerPhase)) taps_.push_back(static_cast<float>(c));
  // History plus the largest batch the writer hands over, so steady state never allocates.
  work_.reserve(static_cast<size_t>(n_) + 32'768);
  work_.assign(static_cast<size_t>(n_), 0.0f);
}

void FirDecimator::process(const float* x, int64_t n, std::vector<float>& out) {
  if (n <= 0) return;
  work_.insert(work_.end(), x, x + n);
  const auto m = static_cast<int64_t>(work_.size());
  const int64_t taps = n_ + 1;
  while (nextCenter_ < m) {
    const int64_t s = nextCenter_ - n_;
    float y = 0;
    for (int64_t i = 0; i < taps; ++i) y += taps_[static_cast<size_t>(i)] * work_[static_cast<size_t>(s + i)];
    out.push_back(y);
    nextCenter_ += ratio_;
  }
  const int64_t drop = m - n_;
  work_.erase(work_.begin(), work_.begin() + drop);
  nextCenter_ -= drop;
}

LinearResampler::LinearResampler(double sourceRate, double targetRate) : step_(sourceRate / targetRate) {}

void LinearResampler::process(const float* x, int64_t n, std::vector<float>& out) {
  if (n <= 0) return;
  for (;;) {
    const auto i = static_cast<int64_t>(std::floor(pos_));
    if (i + 1 >= n) {
      prev_ = x[n - 1];
      havePrev_ = true;
      pos_ -= static_cast<double>(n);
      return;
    }
    const float a = i >= 0 ? x[i] : (havePrev_ ? prev_ : x[0]);
    const float b = x[i + 1];
    const auto frac = static_cast<float>(pos_ - static_cast<double>(i));
    out.push_back((b - a) * frac + a);
    pos_ += step_;
  }
}

RateMatcher::Stage RateMatcher::stage(double rate) {
  if (rate == targetRate) return {Stage::Kind::passthrough, 0};
  if (rate > targetRate && std::fmod(rate, targetRate) == 0) {
    return {Stage::Kind::fir, static_cast<int>(rate / targetRate)};
  }
  return {Stage::Kind::linear, 0};
}

RateMatcher::RateMatcher(double sourceRate)
    : sourceRate_(usableRate(sourceRate) ? sourceRate : targetRate),
      stage_(stage(sourceRate_)),
      fir_(stage_.kind == Stage::Kind::fir ? stage_.ratio : 1, 16),
      linear_(sourceRate_, targetRate) {}

uint64_t RateMatcher::elapsedNs() const {
  const auto r = static_cast<uint64_t>(sourceRate_);
  const uint64_t g = gcd(kNanos, r);
  return stretchStartNs_ + stretchFrames_ * (kNanos / g) / (r / g);
}

uint64_t RateMatcher::process(const float* input, int64_t n, std::vector<float>& output) {
  const uint64_t start = elapsedNs();
  if (n > 0) {
    switch (stage_.kind) {
      case Stage::Kind::passthrough:
        output.insert(output.end(), input, input + n);
        break;
      case Stage::Kind::fir:
        fir_.process(input, n, output);
        break;
      case Stage::Kind::linear:
        linear_.process(input, n, output);
        break;
    }
    stretchFrames_ += static_cast<uint64_t>(n);
  }
  return start;
}

bool RateMatcher::update(double rate) {
  if (!usableRate(rate) || rate == sourceRate_) return false;
  stretchStartNs_ = elapsedNs();
  stretchFrames_ = 0;
  sourceRate_ = rate;
  stage_ = stage(rate);
  fir_ = FirDecimator(stage_.kind == Stage::Kind::fir ? stage_.ratio : 1, 16);
  linear_ = LinearResampler(rate, targetRate);
  return true;
}

int64_t RateMatcher::reanchor(uint64_t batchStartNs) {
  const uint64_t e = elapsedNs();
  stretchStartNs_ = std::max(batchStartNs, e);
  stretchFrames_ = 0;
  return static_cast<int64_t>(batchStartNs - e);
}

uint64_t anchoredBatchStartNs(uint64_t latestBufferHostNs, uint64_t latestBufferFrames, uint64_t batchFrames,
                              double rate) {
  const double back = (static_cast<double>(batchFrames) - static_cast<double>(latestBufferFrames)) / rate * 1e9;
  const double v = static_cast<double>(latestBufferHostNs) - back;
  if (!(v > 0)) return 0;  // also a rate of 0 or a NaN
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(std::round(v));
}

std::optional<DeliveredRateWindow::Report> DeliveredRateWindow::observe(uint64_t frame, uint64_t hostNs,
                                                                        uint64_t bufferFrames, double nominalRate) {
  if (!(nominalRate > 0)) return std::nullopt;
  if (last_) {
    bool restart = hostNs < last_->hostNs || frame < last_->frame;
    if (!restart) {
      const double hostGap = static_cast<double>(hostNs - last_->hostNs);
      const double frameGap = static_cast<double>(frame - last_->frame) / nominalRate * 1e9;
      const double limit = static_cast<double>(std::max<uint64_t>(bufferFrames, 1)) * 3 / nominalRate * 1e9;
      restart = hostGap - frameGap > limit;
    }
    if (restart) {
      start_ = last_ = Point{frame, hostNs};
      return std::nullopt;
    }
  }
  last_ = Point{frame, hostNs};
  if (!start_) {
    start_ = Point{frame, hostNs};
    return std::nullopt;
  }
  if (hostNs - start_->hostNs >= spanNs) {
    const Point old = *start_;
    const uint64_t frames = frame - old.frame;
    const uint64_t span = hostNs - old.hostNs;
    const double delivered = static_cast<double>(frames) / (static_cast<double>(span) / 1e9);
    start_ = Point{frame, hostNs};
    if (std::fabs(delivered - nominalRate) > nominalRate * 0.01) return Report{delivered, frames, span};
  }
  return std::nullopt;
}

void DeliveredRateWindow::reset() {
  start_.reset();
  last_.reset();
}

std::optional<double> deliveredRateMismatch(uint64_t frames, uint64_t spanNs, double nominalRate) {
  if (spanNs == 0 || !(nominalRate > 0)) return std::nullopt;
  const double delivered = static_cast<double>(frames) / (static_cast<double>(spanNs) / 1e9);
  if (std::fabs(delivered - nominalRate) > nominalRate * 0.01) return delivered;
  return std::nullopt;
}

int16_t floatToS16(float x) {
  // A NaN would otherwise become full scale: a loud click for one bad sample.
  if (std::isnan(x)) return 0;
  if (x >= 1.0f) return 32767;
  const float v = std::max(x, -1.0f) * 32767.0f;
  return static_cast<int16_t>(std::lround(v));
}

}  // namespace sidecar::core
