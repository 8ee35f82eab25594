#pragma once
// What tests of real audio ask of what they heard: polling for a process's effect, a tone's level
// and raw float recordings.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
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

// The value of frame `n` of a ramp that counts frames modulo `period`: never zero, so silence
// stands out from it.
inline float rampValue(uint64_t n, uint64_t period) {
  return static_cast<float>(1 + n % period) / static_cast<float>(period + 1);
}

// What a stereo recording heard of a ramp played on both channels. Silence (before the start, or
// while a player ran dry) is passed over; what must not happen is told in `fault`.
struct RampHeard {
  size_t frames = 0;  // frames of the ramp heard
  uint64_t lost = 0;  // frames missing between two that were heard
  std::string fault;  // the first frame heard twice, out of order, or unlike on the two channels
};
inline RampHeard hearRamp(std::span<const float> stereo, uint64_t period) {
  RampHeard out;
  bool any = false;
  uint64_t last = 0;
  for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
    if (stereo[i] == 0.0f && stereo[i + 1] == 0.0f) continue;
    const std::string at = " at frame " + std::to_string(i / 2);
    if (stereo[i] != stereo[i + 1]) {
      out.fault = "channels differ" + at;
      break;
    }
    const auto v = static_cast<uint64_t>(std::lround(stereo[i] * static_cast<float>(period + 1))) - 1;
    if (any) {
      const uint64_t step = (v + period - last) % period;
      if (step == 0 || step > period / 2) {
        out.fault = (step == 0 ? "a frame heard twice" : "a step back") + at;
        break;
      }
      out.lost += step - 1;
    }
    any = true;
    last = v;
    ++out.frames;
  }
  return out;
}

// True when the stereo float recording at `path` heard something and then, for at least its last
// `frames` frames, silence: the player it records ran dry.
inline bool endsInSilenceAfterSound(const std::string& path, size_t frames) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  std::vector<float> chunk(16 * 1024);
  size_t silent = 0;  // samples, counted back from the end
  for (auto end = static_cast<size_t>(f.tellg()) / 8 * 8; end > 0;) {
    const size_t begin = end > chunk.size() * 4 ? end - chunk.size() * 4 : 0;
    f.seekg(static_cast<std::streamoff>(begin));
    if (!f.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(end - begin))) return false;
    for (size_t i = (end - begin) / 4; i-- > 0;) {
      if (chunk[i] != 0.0f) return silent >= 2 * frames;
      ++silent;
    }
    end = begin;
  }
  return false;  // nothing heard yet
}

}  // namespace platform::audio::testing
