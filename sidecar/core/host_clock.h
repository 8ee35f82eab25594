#pragma once
// The one time base of recorded media: monotonic host time in nanoseconds, derived from the
// machine's tick counter and its timebase. A time stamp taken by the sidecar and one taken by the
// recording tool on the same machine are directly comparable.
//
// On Linux the tick counter is CLOCK_MONOTONIC (the clock audio servers stamp buffers with) and
// the timebase is 1/1; like the tick counter elsewhere, it stops while the machine sleeps.

#include <cstdint>

namespace sidecar::core {

// Ticks-to-nanoseconds ratio: nanoseconds = ticks x numer / denom.
struct Timebase {
  uint32_t numer = 1;
  uint32_t denom = 1;
  friend bool operator==(const Timebase&, const Timebase&) = default;
};

class HostClock {
 public:
  HostClock() = delete;

  // The current host time in nanoseconds. Safe on real-time threads: one counter read, no lock.
  static uint64_t nowNanos();
  // The raw tick counter.
  static uint64_t nowTicks();
  // Converts machine ticks (for example a host time carried by an audio buffer) to nanoseconds
  // with the machine's timebase, read once at first use.
  static uint64_t ticksToNanos(uint64_t ticks);
  // The same conversion with an explicit timebase; multiplies first, then truncates.
  static constexpr uint64_t ticksToNanos(uint64_t ticks, Timebase tb) { return ticks * tb.numer / tb.denom; }
  // Duration of `frames` frames at `rate` frames per second, truncated. `rate` must be positive.
  static constexpr uint64_t nanos(uint64_t frames, uint64_t rate) {
    const uint64_t g = gcd(kNanosPerSecond, rate);
    return frames * (kNanosPerSecond / g) / (rate / g);
  }
  // The machine's timebase.
  static Timebase timebase();

  static constexpr uint64_t kNanosPerSecond = 1'000'000'000;

 private:
  static constexpr uint64_t gcd(uint64_t a, uint64_t b) {
    while (b != 0) {
      const uint64_t t = a % b;
      a = b;
      b = t;
    }
    return a;
  }
};

}  // namespace sidecar::core
