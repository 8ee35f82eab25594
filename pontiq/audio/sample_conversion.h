#pragma once
// Conversions between the protocol's 16-bit samples and the rings' floats, and the mono downmix.
// Allocation-free; called on real-time audio threads.

#include <cstdint>

namespace pontiq::audio {

inline constexpr double roomAudioSampleRate = 48000.0;

// -32768 gives exactly -1.0.
inline float floatSample(int16_t s) {
  return static_cast<float>(s) * (1.0f / 32768.0f);
}
// Scaled by 32768, rounded half away from zero, clamped to the 16-bit range; NaN gives 0.
int16_t int16Sample(float x);
// Interleaved `frames` x `channels` floats to `frames` mono floats; non-finite samples add nothing
// but still count in the divisor.
void downmixToMono(const float* input, int frames, int channels, float* output);

}  // namespace pontiq::audio
