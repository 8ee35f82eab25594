#include "sidecar/core/host_clock.h"

#include <gtest/gtest.h>

namespace sidecar::core {
namespace {

TEST(HostClock, FrameDurations) {
  struct Case {
    uint64_t frames, rate, nanos;
  };
  const Case cases[] = {
      {48'000, 48'000, 1'000'000'000},
      {1, 48'000, 20'833},
      {0, 48'000, 0},
      {0, 44'100, 0},
      {0, 1, 0},
      {441, 44'100, 10'000'000},
      {3, 1, 3'000'000'000},
      {3, 2'000'000'000, 1},  // g = 10^9: frames x 1 / 2
      {7, 2'000'000'000, 3},
      // Long captures stay exact: 97 years of 48 kHz audio is still in range.
      {48'000ULL * 3600 * 24 * 365 * 90, 48'000, 1'000'000'000ULL * 3600 * 24 * 365 * 90},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostClock::nanos(c.frames, c.rate), c.nanos) << c.frames << " @ " << c.rate;
  }
}

TEST(HostClock, TickConversion) {
  EXPECT_EQ(HostClock::ticksToNanos(123'456'789, Timebase{1, 1}), 123'456'789u);
  EXPECT_EQ(HostClock::ticksToNanos(3, Timebase{125, 3}), 125u);
  EXPECT_EQ(HostClock::ticksToNanos(1, Timebase{125, 3}), 41u);
  EXPECT_EQ(HostClock::ticksToNanos(0, Timebase{125, 3}), 0u);
  // The live clock's ticks are nanoseconds.
  EXPECT_EQ(HostClock::timebase(), (Timebase{1, 1}));
  EXPECT_EQ(HostClock::ticksToNanos(987'654'321), 987'654'321u);
}

TEST(HostClock, NeverGoesBackwards) {
  uint64_t prev = HostClock::nowNanos();
  EXPECT_GT(prev, 0u);
  for (int i = 0; i < 10'000; ++i) {
    const uint64_t now = HostClock::nowNanos();
    ASSERT_GE(now, prev);
    prev = now;
  }
}

}  // namespace
}  // namespace sidecar::core
