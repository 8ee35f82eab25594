#pragma once
// Jittered exponential back-off between attachment attempts: the n-th consecutive retry waits a
// uniform share between 0.25 s and min(2^(n-1), 30) s.

#include <cstdint>

namespace pontiq::audio {

struct RetryBackoff {
  static constexpr double floorSeconds = 0.25;
  static constexpr double baseSeconds = 1;
  static constexpr double capSeconds = 30;

  int64_t attempt = 0;

  // The longest wait of the next retry.
  double ceiling() const;
  // The wait for `random` (clamped to [0, 1]; NaN or infinite counts as 0), in seconds; advances
  // the attempt.
  double next(double random);
  void reset() { attempt = 0; }
};

}  // namespace pontiq::audio
