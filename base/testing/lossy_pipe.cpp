#include "base/testing/lossy_pipe.h"

#include <algorithm>

namespace tal::base::testing {

bool LossyPipe::chance(double p) {
  if (p <= 0.0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
}

int64_t LossyPipe::delay() {
  int64_t d = c_.delayNanos;
  if (c_.jitterNanos > 0) d += std::uniform_int_distribution<int64_t>(0, c_.jitterNanos)(rng_);
  if (chance(c_.reorder)) d += c_.reorderNanos;
  return d;
}

void LossyPipe::enqueue(int64_t due, std::vector<uint8_t> bytes) {
  InFlight p{due, seq_++, std::move(bytes)};
  auto it = std::upper_bound(flight_.begin(), flight_.end(), p, [](const InFlight& a, const InFlight& b) {
    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
  });
  flight_.insert(it, std::move(p));
}

void LossyPipe::send(int64_t now, std::vector<uint8_t> bytes) {
  ++sent_;
  if (cut_ || chance(c_.loss)) {
    ++dropped_;
    return;
  }
  if (chance(c_.duplicate)) enqueue(now + delay(), bytes);
  enqueue(now + delay(), std::move(bytes));
}

int64_t LossyPipe::nextDelivery() const {
  return flight_.empty() ? -1 : flight_.front().due;
}

std::vector<std::vector<uint8_t>> LossyPipe::receive(int64_t now) {
  std::vector<std::vector<uint8_t>> out;
  while (!flight_.empty() && flight_.front().due <= now) {
    out.push_back(std::move(flight_.front().bytes));
    flight_.pop_front();
  }
  return out;
}

}  // namespace tal::base::testing
