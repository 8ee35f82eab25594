#pragma once
// The arithmetic that turns captured audio at the device's rate into 48 kHz mono: source-rate
// choice, a three-stage matcher (passthrough, integer-ratio FIR decimation, linear interpolation),
// the sample-count timeline frame stamps come from, the delivered-rate check and float to 16-bit
// conversion. Touches no device, clock or thread.

#include <cstdint>
#include <optional>
#include <vector>

namespace sidecar::core {

struct SourceRateChoice {
  double rate = 0;
  bool fromAggregate = false;
  friend bool operator==(const SourceRateChoice&, const SourceRateChoice&) = default;
};

inline constexpr double kMinSourceRate = 8000.0;
inline constexpr double kMaxSourceRate = 768000.0;

// The aggregate's nominal rate when it is present and within 8 kHz to 768 kHz, else the tap's.
SourceRateChoice chooseSourceRate(std::optional<double> aggregateNominal, double tapStated);

class FirDecimator {
 public:
  FirDecimator(int ratio, int tapsPerPhase);
  // Low-pass filters and keeps every ratio-th sample; output k is aligned with input k x ratio.
  void process(const float* x, int64_t n, std::vector<float>& out);
  int ratio() const { return ratio_; }
  const std::vector<float>& taps() const { return taps_; }
  // The windowed-sinc coefficients normalised to unit gain, before rounding to float.
  static std::vector<double> coefficients(int ratio, int tapsPerPhase);

 private:
  int ratio_;
  int64_t n_;  // ratio x tapsPerPhase; the filter has n_ + 1 taps
  std::vector<float> taps_;
  std::vector<float> work_;
  int64_t nextCenter_;
};

class LinearResampler {
 public:
  LinearResampler(double sourceRate, double targetRate);
  // No low-pass filtering, also when lowering the rate.
  void process(const float* x, int64_t n, std::vector<float>& out);
  double step() const { return step_; }
  double pos() const { return pos_; }

 private:
  double step_;
  double pos_ = 0;
  float prev_ = 0;
  bool havePrev_ = false;
};

class RateMatcher {
 public:
  static constexpr double targetRate = 48000.0;

  struct Stage {
    enum class Kind { fir, passthrough, linear };
    Kind kind = Kind::passthrough;
    int ratio = 0;  // fir only
    friend bool operator==(const Stage&, const Stage&) = default;
  };
  static Stage stage(double rate);

  // Rates outside 8 kHz to 768 kHz are the caller's mistake; 48 kHz stands in for them.
  explicit RateMatcher(double sourceRate);

  // Appends the batch converted to 48 kHz; returns the timeline position of its first frame.
  uint64_t process(const float* input, int64_t n, std::vector<float>& output);
  // Follows a new source rate without a jump in the timeline; false when the rate is unusable or
  // unchanged.
  bool update(double rate);
  // Source frames lost before reaching the matcher still advance the timeline.
  void skip(uint64_t frames) { stretchFrames_ += frames; }
  // Moves the timeline to `batchStartNs` unless that lies behind it; returns how far it asked to
  // move (negative: behind, and the timeline stayed).
  int64_t reanchor(uint64_t batchStartNs);
  uint64_t elapsedNs() const;

  double sourceRate() const { return sourceRate_; }
  Stage currentStage() const { return stage_; }
  const FirDecimator& firDecimator() const { return fir_; }

 private:
  double sourceRate_;
  Stage stage_;
  FirDecimator fir_;
  LinearResampler linear_;
  uint64_t stretchStartNs_ = 0;
  uint64_t stretchFrames_ = 0;
};

// Host time of the first frame of a batch whose last buffer began at `latestBufferHostNs`.
uint64_t anchoredBatchStartNs(uint64_t latestBufferHostNs, uint64_t latestBufferFrames, uint64_t batchFrames,
                              double rate);

// Watches whether a device delivers frames at its nominal rate, over windows of 5 s.
class DeliveredRateWindow {
 public:
  static constexpr uint64_t spanNs = 5'000'000'000;
  struct Report {
    double delivered;
    uint64_t frames;
    uint64_t spanNs;
  };
  std::optional<Report> observe(uint64_t frame, uint64_t hostNs, uint64_t bufferFrames, double nominalRate);
  void reset();

 private:
  struct Point {
    uint64_t frame;
    uint64_t hostNs;
  };
  std::optional<Point> start_;
  std::optional<Point> last_;
};

// The delivered rate when it differs from the nominal one by more than 1 %.
std::optional<double> deliveredRateMismatch(uint64_t frames, uint64_t spanNs, double nominalRate);

// Full scale maps to 32767 either way (never -32768); a NaN sample is silence.
int16_t floatToS16(float x);

}  // namespace sidecar::core
