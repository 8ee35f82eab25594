#pragma once
// Time sources. Everything that reads time takes a Clock so tests can run on virtual time.

#include <atomic>
#include <cstdint>

namespace tal::base {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic nanoseconds since an arbitrary origin; never goes backwards.
  virtual int64_t monotonicNanos() const = 0;
  // Wall-clock nanoseconds since the Unix epoch.
  virtual int64_t wallNanos() const = 0;
};

// CLOCK_MONOTONIC and CLOCK_REALTIME.
class SystemClock final : public Clock {
 public:
  int64_t monotonicNanos() const override;
  int64_t wallNanos() const override;
  static SystemClock& instance();
};

// A clock that moves only when told to. Thread-safe.
class ManualClock final : public Clock {
 public:
  // Starts well above zero: several components treat 0 as "never".
  static constexpr int64_t kDefaultStart = 1'000'000'000'000;              // 1000 s
  static constexpr int64_t kDefaultWallStart = 1'767'225'600'000'000'000;  // 2026-01-01T00:00:00Z

  explicit ManualClock(int64_t monotonicStart = kDefaultStart, int64_t wallStart = kDefaultWallStart)
      : mono_(monotonicStart), wallOffset_(wallStart - monotonicStart) {}

  int64_t monotonicNanos() const override { return mono_.load(std::memory_order_acquire); }
  int64_t wallNanos() const override {
    return mono_.load(std::memory_order_acquire) + wallOffset_.load(std::memory_order_acquire);
  }
  void advance(int64_t nanos) { mono_.fetch_add(nanos, std::memory_order_acq_rel); }
  void setMonotonic(int64_t nanos) { mono_.store(nanos, std::memory_order_release); }
  // Moves the wall clock alone (a user changing the time), leaving monotonic time as it is.
  void setWall(int64_t wallNanos) {
    wallOffset_.store(wallNanos - mono_.load(std::memory_order_acquire), std::memory_order_release);
  }

 private:
  std::atomic<int64_t> mono_;
  std::atomic<int64_t> wallOffset_;
};

inline constexpr int64_t kNanosPerMilli = 1'000'000;
inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace tal::base
