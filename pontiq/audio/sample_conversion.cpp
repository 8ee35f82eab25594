#include "pontiq/audio/sample_conversion.h"

#include <cmath>

namespace pontiq::audio {

int16_t int16Sample(float x) {
  if (std::isnan(x)) return 0;
  const double v = std::round(static_cast<double>(x) * 32768.0);
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<int16_t>(v);
}

void downmixToMono(const float* input, int frames, int channels, float* output) {
  if (frames <= 0 || channels <= 0) return;
  if (channels == 1) {
    for (int i = 0; i < frames; ++i) output[i] = std::isfinite(input[i]) ? input[i] : 0.0f;
    return;
  }
  const float scale = 1.0f / static_cast<float>(channels);
  for (int i = 0; i < frames; ++i) {
    const float* frame = input + static_cast<long>(i) * channels;
    float sum = 0;
    for (int c = 0; c < channels; ++c) {
      if (std::isfinite(frame[c])) sum += frame[c];
    }
    output[i] = sum * scale;
  }
}

}  // namespace pontiq::audio
