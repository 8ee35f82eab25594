#pragma once
// Playing received Opus audio out in real time: a receive jitter buffer that hands out one 20 ms
// frame per pull (decoded, rebuilt from the next packet's FEC, concealed, or silence while it
// fills) with a depth target adapting between 40 and 120 ms, and a peak limiter. Sans-I/O: the
// caller passes the time and owns the thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "protocol/media/opus.h"

namespace talpontiq::media::playout {

inline constexpr size_t kFrame = 960;      // 20 ms at 48 kHz
inline constexpr size_t kHalfFrame = 480;  // 10 ms
inline constexpr size_t kMaxQueued = 50;
inline constexpr size_t kMaxPayload = 1000;
inline constexpr uint32_t kMinTargetMs = 40;
inline constexpr uint32_t kMaxTargetMs = 120;
inline constexpr uint32_t kTargetStepMs = 20;
inline constexpr uint64_t kShrinkPeriodMs = 60'000;
inline constexpr uint32_t kMaxConcealRun = 3;

enum class PushOutcome : uint8_t { Accepted, Late, Duplicate, TooLarge, Full };
enum class PullOutcome : uint8_t { Played, Recovered, Concealed, Silence };

struct Counters {
  uint64_t played = 0;      // frames decoded from their own packet
  uint64_t recovered = 0;   // frames rebuilt from the following packet's FEC data
  uint64_t concealed = 0;   // frames made up by loss concealment
  uint64_t silent = 0;      // frames of silence while not playing
  uint64_t late = 0;        // packets thrown away as too old
  uint64_t duplicates = 0;  // packets whose timestamp was queued already
  uint64_t skipped = 0;     // queued frames dropped to shorten the delay
  uint64_t rebuffers = 0;   // times playing stopped after three concealed frames in a row
  friend bool operator==(const Counters&, const Counters&) = default;
};

class Playout {
 public:
  static std::expected<Playout, opus::Error> create();

  // Queues one received packet (payload copied); `now_ms` is the caller's monotonic clock.
  PushOutcome push(uint32_t timestamp, std::span<const uint8_t> payload, uint64_t now_ms);
  // Fills `out` with the next 20 ms of audio; never fails.
  PullOutcome pull(std::span<int16_t, kFrame> out, uint64_t now_ms);

  const Counters& counters() const { return counters_; }
  uint32_t target_ms() const { return target_ms_; }
  bool playing() const { return playing_; }
  size_t queued() const { return queue_.size(); }
  uint64_t next() const { return next_; }

 private:
  explicit Playout(opus::Decoder decoder) : decoder_(std::move(decoder)) {}

  // Smallest queued timestamp within half a frame of next + offset frames.
  std::optional<uint64_t> queued_at(uint64_t offset_frames) const;
  void drop_below(uint64_t bound);
  bool decode_into(std::span<const uint8_t> payload, std::span<int16_t, kFrame> out);
  PullOutcome lost(std::span<int16_t, kFrame> out, uint64_t now_ms, bool packet_taken);

  opus::Decoder decoder_;
  std::optional<std::pair<uint32_t, uint64_t>> last_;  // newest accepted: as received, unwrapped
  std::optional<uint64_t> timer_ms_;
  std::map<uint64_t, std::vector<uint8_t>> queue_;
  uint64_t next_ = 0;
  Counters counters_;
  uint32_t target_ms_ = kMinTargetMs;
  uint32_t conceal_run_ = 0;
  bool playing_ = false;
};

// Peak limiter: instant attack, linear release of 3/65536 per sample; holds every sample within
// 29204 (about -1 dBFS).
class Limiter {
 public:
  static constexpr uint32_t kUnity = 65536;
  static constexpr int32_t kCeiling = 29204;

  void process(std::span<int16_t> samples);
  uint32_t gain() const { return gain_; }

 private:
  uint32_t gain_ = kUnity;
};

}  // namespace talpontiq::media::playout
