#pragma once
// The mix behind a process tap's I/O: every tapped stream fills a ring of its own from the sound
// server's thread, and the I/O thread takes one period from each ring and sums them. A stream short
// of data adds silence; one that ran far ahead loses its oldest frames, so the mix stays current.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace platform::audio {

// Lock-free ring of interleaved float frames: one producer thread, one consumer thread.
class FrameRing {
 public:
  FrameRing(uint32_t channels, size_t capacityFrames);
  // Producer. Writes whole frames; what does not fit is dropped. Returns the frames written.
  size_t write(std::span<const float> samples);
  // Consumer.
  size_t available() const;
  void skip(size_t frames);
  // Adds up to `frames` frames into `out` and consumes them; returns the frames added.
  size_t addInto(std::span<float> out, size_t frames);
  uint32_t channels() const { return channels_; }

 private:
  const uint32_t channels_;
  const size_t capacity_;  // frames
  std::vector<float> samples_;
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> read_{0};
};

class TapMixer {
 public:
  // 10 ms periods at 48 kHz, and at most 200 ms of a stream kept ahead of the mix.
  static constexpr uint32_t kFramesPerCycle = 480;
  static constexpr size_t kMaxAheadFrames = 9600;

  explicit TapMixer(uint32_t channels);
  uint32_t channels() const { return channels_; }

  // Any thread.
  std::shared_ptr<FrameRing> addStream();
  void removeStream(const std::shared_ptr<FrameRing>& ring);
  size_t streamCount() const;

  // The consumer: fills `out` (kFramesPerCycle frames) with the sum of every stream's next period.
  void mix(std::span<float> out);

 private:
  const uint32_t channels_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<FrameRing>> rings_;
  std::vector<std::shared_ptr<FrameRing>> current_;  // the consumer's copy of rings_
};

}  // namespace platform::audio
