#include "sidecar/core/spsc_ring.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sidecar::core {

SpscRing::SpscRing(int64_t capacityPowerOfTwo) : capacity_(capacityPowerOfTwo), mask_(capacityPowerOfTwo - 1) {
  if (capacityPowerOfTwo < 1 || (capacityPowerOfTwo & (capacityPowerOfTwo - 1)) != 0) {
    std::fprintf(stderr, "SpscRing: capacity %lld is not a positive power of two\n",
                 static_cast<long long>(capacityPowerOfTwo));
    std::abort();
  }
  storage_ = std::make_unique<float[]>(static_cast<size_t>(capacity_));  // zero-filled
}

int64_t SpscRing::write(const float* source, int64_t count, int64_t frameStride) {
  if (frameStride < 1) frameStride = 1;
  const int64_t head = head_.load();
  const int64_t tail = tail_.load();
  const int64_t freeSpace = capacity_ - (head - tail);
  int64_t n = std::min(freeSpace, count);
  n -= n % frameStride;
  if (n < count) dropped_.wrappingAdd(count - n);
  if (n <= 0) return 0;
  const int64_t slot = head & mask_;
  const int64_t first = std::min(n, capacity_ - slot);
  std::memcpy(storage_.get() + slot, source, static_cast<size_t>(first) * sizeof(float));
  if (n > first) std::memcpy(storage_.get(), source + first, static_cast<size_t>(n - first) * sizeof(float));
  head_.store(head + n);  // publishes the samples
  return n;
}

int64_t SpscRing::read(float* destination, int64_t maxCount) {
  const int64_t tail = tail_.load();
  const int64_t head = head_.load();
  const int64_t n = std::min(head - tail, maxCount);
  if (n <= 0) return 0;
  const int64_t slot = tail & mask_;
  const int64_t first = std::min(n, capacity_ - slot);
  std::memcpy(destination, storage_.get() + slot, static_cast<size_t>(first) * sizeof(float));
  if (n > first) std::memcpy(destination + first, storage_.get(), static_cast<size_t>(n - first) * sizeof(float));
  tail_.store(tail + n);  // frees the slots
  return n;
}

int64_t SpscRing::fillLevel() const {
  const int64_t head = head_.load();
  const int64_t tail = tail_.load();
  return head - tail;
}

}  // namespace sidecar::core
