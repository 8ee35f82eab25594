#pragma once
// Deterministic speech-like test audio: a voiced source with a wandering pitch, a few formant-ish
// harmonics and a syllable-rate envelope, 48 kHz mono.

#include <cstdint>
#include <span>
#include <vector>

namespace talpontiq::media::testing {

// `samples` samples of speech-like audio starting at sample `offset` of an endless signal.
std::vector<int16_t> speech(size_t samples, size_t offset = 0, double peak = 12000.0);
// A steady tone, loud enough never to count as quiet.
std::vector<int16_t> tone(size_t samples, double hz, double amplitude, size_t offset = 0);
// Signal-to-noise ratio in dB of `got` against `want`.
double snr_db(std::span<const int16_t> want, std::span<const int16_t> got);

}  // namespace talpontiq::media::testing
