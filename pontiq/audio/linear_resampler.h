#pragma once
// Streaming linear-interpolation resampler, mono. Used both ways: device rate to 48 kHz (push,
// input arriving in bursts) and 48 kHz to device rate (pull, output demanded by the device).
// Allocates only at construction; owned by one thread.

#include <algorithm>
#include <cmath>
#include <memory>

namespace pontiq::audio {

class LinearResampler {
 public:
  // Rates positive; maxFrames the most frames one push or pull handles.
  LinearResampler(double inputRate, double outputRate, int maxFrames);

  double inputRate() const { return inputRate_; }
  double outputRate() const { return outputRate_; }
  int capacity() const { return capacity_; }

  // The most frames one push of `n` input frames can produce.
  int maxOutput(int n) const;
  // Appends `n` input frames and writes up to `cap` frames to `out`; returns how many. Input that
  // does not fit is dropped.
  int push(const float* input, int n, float* out, int cap);
  // Produces exactly `n` frames, asking `fill(float* dst, int k)` for exactly k more input frames
  // when it needs them (the fill must write all k).
  template <typename Fill>
  void pull(float* out, int n, Fill&& fill);
  // The input frames a pull of `n` asks its fill for.
  int inputFor(int n) const {
    if (n <= 0) return 0;
    return std::max(0, static_cast<int>((n - 1) * step_ + position_) + 2 - count_);
  }
  // Forgets the input it holds: what comes next does not follow it.
  void reset() {
    count_ = 0;
    position_ = 0;
  }

 private:
  bool available() const { return static_cast<int>(position_) + 1 < count_; }
  float next() {
    const int i = static_cast<int>(position_);
    const float a = fifo_[i];
    const float v = a + (fifo_[i + 1] - a) * static_cast<float>(position_ - i);
    position_ += step_;
    return v;
  }
  void compact();

  double inputRate_;
  double outputRate_;
  double step_;
  int capacity_;
  std::unique_ptr<float[]> fifo_;
  int count_ = 0;
  double position_ = 0;
};

template <typename Fill>
void LinearResampler::pull(float* out, int n, Fill&& fill) {
  if (n <= 0) return;
  const int need = static_cast<int>((n - 1) * step_ + position_) + 2;
  const int target = std::min(capacity_, need);
  if (count_ < target) {
    fill(fifo_.get() + count_, target - count_);
    count_ = target;
  }
  for (int i = 0; i < n; ++i) {
    if (!available()) {
      std::fill(out + i, out + n, 0.0f);
      break;
    }
    out[i] = next();
  }
  compact();
}

}  // namespace pontiq::audio
