#include "sidecar/core/host_clock.h"

#include <time.h>

namespace sidecar::core {

uint64_t HostClock::nowTicks() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * kNanosPerSecond + static_cast<uint64_t>(ts.tv_nsec);
}

Timebase HostClock::timebase() {
  // Read once under the language's thread-safe static initialisation; CLOCK_MONOTONIC ticks are
  // already nanoseconds.
  static const Timebase tb{1, 1};
  return tb;
}

uint64_t HostClock::ticksToNanos(uint64_t ticks) {
  return ticksToNanos(ticks, timebase());
}

uint64_t HostClock::nowNanos() {
  return ticksToNanos(nowTicks());
}

}  // namespace sidecar::core
