#include "base/clock.h"

#include <ctime>

namespace tal::base {
namespace {
int64_t read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNanosPerSecond + ts.tv_nsec;
}
}  // namespace

int64_t SystemClock::monotonicNanos() const {
  return read(CLOCK_MONOTONIC);
}
int64_t SystemClock::wallNanos() const {
  return read(CLOCK_REALTIME);
}

SystemClock& SystemClock::instance() {
  static SystemClock clock;
  return clock;
}

}  // namespace tal::base
