// Drives a playout buffer with an arbitrary script of pushes (timestamp steps and payload bytes,
// which reach the Opus decoder) and pulls. The buffer's bounds must hold throughout.
#include <array>
#include <cstdlib>
#include <cstring>

#include "protocol/media/playout.h"

using namespace talpontiq::media::playout;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto made = Playout::create();
  if (!made) std::abort();
  Playout p = std::move(*made);
  std::array<int16_t, kFrame> out{};
  uint64_t now = 0;
  uint32_t ts = 0;
  size_t at = 0;
  auto take = [&](size_t n) {
    const size_t k = std::min(n, size - at);
    const uint8_t* start = data + at;
    at += k;
    return std::span<const uint8_t>(start, k);
  };
  while (at < size) {
    const uint8_t op = data[at++];
    if ((op & 0x80) != 0) {
      now += op & 0x3f;
      p.pull(out, now);
    } else {
      // Step the timestamp by a signed multiple of 120 samples, then a payload of op bytes.
      int16_t step = 0;
      const auto s = take(2);
      if (s.size() == 2) std::memcpy(&step, s.data(), 2);
      ts += static_cast<uint32_t>(static_cast<int32_t>(step) * 120);
      p.push(ts, take(static_cast<size_t>(op) * 11), now);
    }
    if (p.queued() > kMaxQueued || p.target_ms() < kMinTargetMs || p.target_ms() > kMaxTargetMs) {
      std::abort();
    }
  }
  return 0;
}
