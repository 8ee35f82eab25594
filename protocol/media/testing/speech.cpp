#include "protocol/media/testing/speech.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace talpontiq::media::testing {

std::vector<int16_t> speech(size_t samples, size_t offset, double peak) {
  std::vector<int16_t> out(samples);
  constexpr double kRate = 48000.0;
  double phase = 0.0;
  // Integrate the pitch from the signal's start so that any window of it is continuous.
  for (size_t i = 0; i < offset + samples; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double f0 = 140.0 + 30.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
    phase += 2 * std::numbers::pi * f0 / kRate;
    if (i < offset) continue;
    const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3.5 * t);
    double v = 0.0;
    for (int h = 1; h <= 12; ++h) {
      const double hf = f0 * h;
      // Two broad resonances around 700 Hz and 1200 Hz shape the harmonics.
      const double formant =
          std::exp(-std::pow((hf - 700.0) / 300.0, 2)) + 0.6 * std::exp(-std::pow((hf - 1200.0) / 400.0, 2)) + 0.05;
      v += formant * std::sin(phase * h) / h;
    }
    out[i - offset] = static_cast<int16_t>(std::clamp(peak * envelope * v, -32768.0, 32767.0));
  }
  return out;
}

std::vector<int16_t> tone(size_t samples, double hz, double amplitude, size_t offset) {
  std::vector<int16_t> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i + offset) / 48000.0;
    out[i] = static_cast<int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * t));
  }
  return out;
}

double snr_db(std::span<const int16_t> want, std::span<const int16_t> got) {
  double signal = 0.0, noise = 0.0;
  for (size_t i = 0; i < std::min(want.size(), got.size()); ++i) {
    const double w = want[i];
    const double d = w - got[i];
    signal += w * w;
    noise += d * d;
  }
  if (noise == 0.0) return 200.0;
  return 10.0 * std::log10(signal / noise);
}

}  // namespace talpontiq::media::testing
