#pragma once
// What tests of real audio ask of what they heard: polling for a process's effect, a tone's level
// and raw float recordings.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <numbers>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace platform::audio::testing {

// Polls `pred` until it holds or `limit` passes; the daemon and its clients run on their own time.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The amplitude of `hz` in `samples` (Goertzel).
inline double goertzel(std::span<const float> samples, double hz, double rate) {
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0;
  for (const float x : samples) {
    const double s = static_cast<double>(x) + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

// A raw float32 recording.
inline std::vector<float> readFloats(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<float> out;
  float v;
  while (f.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v);
  return out;
}

}  // namespace platform::audio::testing
