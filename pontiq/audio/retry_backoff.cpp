#include "pontiq/audio/retry_backoff.h"

#include <algorithm>
#include <cmath>

namespace pontiq::audio {

double RetryBackoff::ceiling() const {
  const int64_t doublings = std::clamp<int64_t>(attempt, 0, 16);
  return std::min(baseSeconds * std::ldexp(1.0, static_cast<int>(doublings)), capSeconds);
}

double RetryBackoff::next(double random) {
  const double share = std::isfinite(random) ? std::clamp(random, 0.0, 1.0) : 0.0;
  const double delay = floorSeconds + (ceiling() - floorSeconds) * share;
  if (attempt < INT64_MAX) ++attempt;
  return delay;
}

}  // namespace pontiq::audio
