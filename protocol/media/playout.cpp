#include "protocol/media/playout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace talpontiq::media::playout {

namespace {

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > kMax64 - b ? kMax64 : a + b;
}
uint64_t sat_sub(uint64_t a, uint64_t b) {
  return a < b ? 0 : a - b;
}

// Adds a signed offset, saturating at both ends.
uint64_t sat_offset(uint64_t base, int64_t d) {
  if (d >= 0) return sat_add(base, static_cast<uint64_t>(d));
  return sat_sub(base, static_cast<uint64_t>(-(d + 1)) + 1);
}

// Quiet: peak below -45 dBFS (a frame of zeros is quiet).
bool quiet(std::span<const int16_t> frame) {
  int32_t peak = 0;
  for (const int16_t s : frame) peak = std::max(peak, std::abs(static_cast<int32_t>(s)));
  if (peak == 0) return true;
  return 20.0 * std::log10(static_cast<double>(peak) / 32768.0) < -45.0;
}

void fill_zeros(std::span<int16_t, kFrame> out) {
  std::fill(out.begin(), out.end(), int16_t{0});
}

}  // namespace

std::expected<Playout, opus::Error> Playout::create() {
  auto decoder = opus::Decoder::create();
  if (!decoder) return std::unexpected(decoder.error());
  return Playout(std::move(*decoder));
}

PushOutcome Playout::push(uint32_t timestamp, std::span<const uint8_t> payload, uint64_t now_ms) {
  if (payload.size() > kMaxPayload) return PushOutcome::TooLarge;

  int32_t d = 0;
  uint64_t k = (uint64_t{1} << 32) + timestamp;
  if (last_) {
    // The step from the newest packet, read as signed: unwraps across the 32-bit wrap.
    d = static_cast<int32_t>(timestamp - last_->first);
    k = sat_offset(last_->second, d);
  }
  if (playing_ && sat_add(k, kHalfFrame) < next_) {
    ++counters_.late;
    return PushOutcome::Late;
  }
  if (queue_.contains(k)) {
    ++counters_.duplicates;
    return PushOutcome::Duplicate;
  }
  if (queue_.size() >= kMaxQueued) return PushOutcome::Full;

  queue_.emplace(k, std::vector<uint8_t>(payload.begin(), payload.end()));
  if (!last_ || d > 0) last_ = std::pair{timestamp, k};
  if (!timer_ms_) timer_ms_ = now_ms;
  return PushOutcome::Accepted;
}

std::optional<uint64_t> Playout::queued_at(uint64_t offset_frames) const {
  const uint64_t centre = sat_add(next_, offset_frames * kFrame);
  const uint64_t lo = sat_sub(centre, kHalfFrame);
  const uint64_t hi = sat_add(centre, kHalfFrame);
  const auto it = queue_.lower_bound(lo);
  if (it == queue_.end() || it->first > hi) return std::nullopt;
  return it->first;
}

void Playout::drop_below(uint64_t bound) {
  const auto end = queue_.lower_bound(bound);
  counters_.late += static_cast<uint64_t>(std::distance(queue_.begin(), end));
  queue_.erase(queue_.begin(), end);
}

bool Playout::decode_into(std::span<const uint8_t> payload, std::span<int16_t, kFrame> out) {
  if (payload.empty() || payload.size() > opus::kMaxPacket) return false;
  const auto n = decoder_.decode(payload, out);
  return n && *n == kFrame;
}

PullOutcome Playout::pull(std::span<int16_t, kFrame> out, uint64_t now_ms) {
  if (!timer_ms_) timer_ms_ = now_ms;

  if (playing_ && target_ms_ > kMinTargetMs && sat_sub(now_ms, *timer_ms_) >= kShrinkPeriodMs) {
    target_ms_ = std::max(kMinTargetMs, target_ms_ - kTargetStepMs);
    timer_ms_ = now_ms;
  }

  if (!playing_) {
    timer_ms_ = now_ms;
    if (!queue_.empty()) {
      const uint64_t newest = queue_.rbegin()->first;
      const uint64_t keep = uint64_t{(target_ms_ + kTargetStepMs) / kTargetStepMs} * kFrame;
      drop_below(sat_sub(newest, keep));
    }
    if (queue_.size() * kTargetStepMs < target_ms_) {
      fill_zeros(out);
      ++counters_.silent;
      return PullOutcome::Silence;
    }
    next_ = queue_.begin()->first;
    playing_ = true;
    conceal_run_ = 0;
  }

  drop_below(sat_sub(next_, kHalfFrame));

  if (const auto k = queued_at(0)) {
    const uint64_t q = queue_.size() * uint64_t{kTargetStepMs};
    auto node = queue_.extract(*k);
    next_ = sat_add(*k, kFrame);
    if (!decode_into(node.mapped(), out)) return lost(out, now_ms, /*packet_taken=*/true);
    conceal_run_ = 0;

    // Catch up when the queue holds more than the target: always past 60 ms of excess, and on a
    // quiet frame past 20 ms, where dropping it is least audible.
    const uint64_t excess = sat_sub(q, target_ms_);
    if (excess > 60 || (excess > 20 && quiet(out))) {
      if (const auto k2 = queued_at(0)) {
        auto skip = queue_.extract(*k2);
        next_ = sat_add(*k2, kFrame);
        ++counters_.skipped;
        if (!decode_into(skip.mapped(), out)) return lost(out, now_ms, /*packet_taken=*/true);
      }
    }
    ++counters_.played;
    return PullOutcome::Played;
  }

  if (const auto k1 = queued_at(1)) {
    const auto& payload = queue_.at(*k1);
    if (!payload.empty() && payload.size() <= opus::kMaxPacket) {
      const auto n = decoder_.decode_fec(payload, out);
      if (n && *n == kFrame) {
        next_ = sat_add(next_, kFrame);
        conceal_run_ = 0;
        if (opus::carries_fec(payload)) {
          ++counters_.recovered;
          return PullOutcome::Recovered;
        }
        ++counters_.concealed;
        return PullOutcome::Concealed;
      }
    }
  }
  return lost(out, now_ms, /*packet_taken=*/false);
}

PullOutcome Playout::lost(std::span<int16_t, kFrame> out, uint64_t now_ms, bool packet_taken) {
  if (!packet_taken) next_ = sat_add(next_, kFrame);
  if (conceal_run_ >= kMaxConcealRun) {
    ++counters_.rebuffers;
    target_ms_ = std::min(kMaxTargetMs, target_ms_ + kTargetStepMs);
    playing_ = false;
    conceal_run_ = 0;
    timer_ms_ = now_ms;
    fill_zeros(out);
    ++counters_.silent;
    return PullOutcome::Silence;
  }
  ++conceal_run_;
  ++counters_.concealed;
  const auto n = decoder_.conceal(out);
  if (!n || *n != kFrame) fill_zeros(out);
  return PullOutcome::Concealed;
}

void Limiter::process(std::span<int16_t> samples) {
  constexpr uint32_t kCeilingTimesUnity = 1913913344;  // 29204 * 65536
  for (int16_t& s : samples) {
    gain_ = std::min(gain_ + 3, kUnity);
    const uint32_t m = static_cast<uint32_t>(std::abs(static_cast<int32_t>(s)));
    if (m > static_cast<uint32_t>(kCeiling)) gain_ = std::min(gain_, kCeilingTimesUnity / m);
    // Arithmetic shift of the rounded product: at unity gain the sample is unchanged.
    const int64_t scaled = (int64_t{s} * gain_ + 32768) >> 16;
    s = static_cast<int16_t>(scaled);
  }
}

}  // namespace talpontiq::media::playout
