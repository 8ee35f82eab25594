#pragma once
// The writer of a live capture: drains the sample ring the I/O procedure fills, follows rate
// changes of the device, keeps the sample-count timeline every PCM frame is stamped from, checks
// the rate the device really delivers, folds to mono, matches to 48 kHz and writes one PCM frame
// per batch. One pass is a function of its own so that tests can drive the loop batch by batch.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "sidecar/core/atomic.h"
#include "sidecar/core/frame_writer.h"
#include "sidecar/core/rate_matcher.h"
#include "sidecar/core/spsc_ring.h"

namespace sidecar::core {

using LogFn = std::function<void(std::string_view)>;

// What a live capture's I/O procedure, rate listener and writer share.
struct CaptureChannel {
  static constexpr int64_t ringCapacity = 524'288;  // about 10.9 s of mono 48 kHz audio

  SpscRing ring{ringCapacity};
  int channels = 1;
  Atomic<bool> stopWriter{false};
  std::binary_semaphore writerDone{0};
  // Input host time (ticks) of the first I/O call; 0 until known.
  Atomic<uint64_t> firstHostTime{0};
  // Low 48 bits: input host time of the latest stored buffer; high 16 bits: its frame count.
  Atomic<uint64_t> latestBuffer{0};
  // Low 32 bits: the source rate in Hz; high 32 bits: the generation of rate notices.
  Atomic<uint64_t> sourceRate{0};
};

inline constexpr uint64_t kHostTimeMask48 = (uint64_t{1} << 48) - 1;

// The latest-buffer word for a buffer of `frames` frames that began at `hostTicks`.
constexpr uint64_t packLatestBuffer(uint64_t hostTicks, uint64_t frames) {
  return (hostTicks & kHostTimeMask48) | (std::min<uint64_t>(frames, 65'535) << 48);
}

// The full host time of a 48-bit host time that lies at or before `nowTicks`.
uint64_t unwrapHostTime48(uint64_t low48, uint64_t nowTicks);

// What the loop needs of the world; tests substitute all three.
struct WriterLoopClock {
  std::function<uint64_t()> nowTicks;
  std::function<uint64_t(uint64_t)> ticksToNanos;
  std::function<void()> idleSleep;  // 20 ms between looks at an empty ring
  static WriterLoopClock system();
};

class PcmWriterLoop {
 public:
  static constexpr int64_t batchSamples = 32'768;
  static constexpr uint64_t silenceWarningNs = 10'000'000'000;

  enum class Pass {
    wrote,    // a batch was read (and written when it gave any 48 kHz samples)
    idle,     // the ring was empty; the loop slept once
    stopped,  // the ring was empty and the stop flag set
  };

  // Reads the start rate from the channel.
  PcmWriterLoop(CaptureChannel& channel, Atomic<uint64_t>& pendingDroppedOut, FrameWriter& writer, LogFn log,
                WriterLoopClock clock = WriterLoopClock::system());

  Pass pass();
  // Passes until stopped, then signals `writerDone`.
  void run();

  const RateMatcher& matcher() const { return matcher_; }

 private:
  struct PendingNotice {
    double fromRate;
    uint32_t count;
  };
  struct PendingWarning {
    std::string text;
    uint64_t deadlineNs;
  };

  CaptureChannel& ch_;
  Atomic<uint64_t>& pendingDroppedOut_;
  FrameWriter& writer_;
  LogFn log_;
  WriterLoopClock clock_;

  std::vector<float> batch_;
  std::vector<float> mono_;
  std::vector<float> resampled_;
  std::vector<int16_t> pcm_;
  RateMatcher matcher_;
  uint32_t seenGeneration_ = 0;
  int64_t lastDropped_ = 0;
  uint64_t framesDelivered_ = 0;
  std::optional<uint64_t> baseNs_;
  std::optional<PendingNotice> notice_;
  DeliveredRateWindow window_;
  std::optional<PendingWarning> warning_;
  bool rateCheckEnded_ = false;
  bool soundHeard_ = false;
  bool silenceWarned_ = false;
};

}  // namespace sidecar::core
