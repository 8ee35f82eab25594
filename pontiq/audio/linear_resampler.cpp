#include "pontiq/audio/linear_resampler.h"

#include <cstring>

namespace pontiq::audio {

LinearResampler::LinearResampler(double inputRate, double outputRate, int maxFrames)
    : inputRate_(inputRate),
      outputRate_(outputRate),
      step_(inputRate / outputRate),
      capacity_(static_cast<int>(std::ceil((maxFrames + 1) * std::max(1.0, step_))) + 4),
      fifo_(std::make_unique<float[]>(static_cast<size_t>(capacity_))) {}

int LinearResampler::maxOutput(int n) const {
  return static_cast<int>(std::ceil(n / step_)) + 2;
}

int LinearResampler::push(const float* input, int n, float* out, int cap) {
  if (n <= 0) return 0;
  int written = 0;
  int consumed = 0;
  while (consumed < n) {
    int take = std::min(capacity_ - count_, n - consumed);
    if (take <= 0) {
      // A fifo left full by an earlier push with little output room would otherwise refuse
      // every later input for good: drain what it holds first.
      while (written < cap && available()) out[written++] = next();
      compact();
      take = std::min(capacity_ - count_, n - consumed);
      if (take <= 0) return written;  // the rest of this burst is dropped
    }
    std::memcpy(fifo_.get() + count_, input + consumed, static_cast<size_t>(take) * sizeof(float));
    count_ += take;
    consumed += take;
    while (written < cap && available()) out[written++] = next();
    compact();
  }
  return written;
}

void LinearResampler::compact() {
  const int k = std::min(count_, static_cast<int>(position_));
  if (k <= 0) return;
  std::memmove(fifo_.get(), fifo_.get() + k, static_cast<size_t>(count_ - k) * sizeof(float));
  count_ -= k;
  position_ -= k;
}

}  // namespace pontiq::audio
