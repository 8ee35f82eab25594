#pragma once
// Lock-free single-producer, single-consumer ring of float samples: the audio I/O callback writes,
// the writer thread reads. A full ring refuses the newest samples, in whole frames, and counts them.

#include <cstdint>
#include <memory>

#include "sidecar/core/atomic.h"

namespace sidecar::core {

class SpscRing {
 public:
  // A capacity that is not a positive power of two stops the process.
  explicit SpscRing(int64_t capacityPowerOfTwo);
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  // Producer only. Stores as many whole frames of `frameStride` samples as fit; returns the
  // number of samples stored. No lock, allocation or system call.
  int64_t write(const float* source, int64_t count, int64_t frameStride);
  // Consumer only. Copies out up to `maxCount` samples; returns how many.
  int64_t read(float* destination, int64_t maxCount);

  int64_t droppedSamples() const { return dropped_.load(); }
  int64_t fillLevel() const;
  int64_t capacity() const { return capacity_; }

 private:
  int64_t capacity_;
  int64_t mask_;
  std::unique_ptr<float[]> storage_;
  // Producer and consumer indices on separate cache lines.
  alignas(64) Atomic<int64_t> head_{0};
  alignas(64) Atomic<int64_t> tail_{0};
  alignas(64) Atomic<int64_t> dropped_{0};
};

}  // namespace sidecar::core
