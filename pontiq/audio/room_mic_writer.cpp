#include "pontiq/audio/room_mic_writer.h"

#include <algorithm>

#include "pontiq/audio/sample_conversion.h"

namespace pontiq::audio {

int64_t RoomMicWriter::write(const int16_t* samples, int64_t count, uint64_t generation) {
  if (samples == nullptr || count <= 0 || generation == 0) return 0;
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock()) return 0;
  if (ring_ == nullptr || generation != generation_ || !room_audio_shm_io(shm_, 0)) return 0;
  int64_t stored = 0;
  for (int64_t off = 0; off < count; off += kChunk) {
    const int64_t n = std::min(kChunk, count - off);
    for (int64_t i = 0; i < n; ++i) scratch_[static_cast<size_t>(i)] = floatSample(samples[off + i]);
    stored += static_cast<int64_t>(room_audio_ring_write(ring_, scratch_.data(), static_cast<size_t>(n)));
  }
  return stored;
}

void RoomMicWriter::bind(room_audio_ring* ring, room_audio_shm* shm, uint64_t generation) {
  std::lock_guard guard(lock_);
  ring_ = ring;
  shm_ = shm;
  generation_ = ring != nullptr ? generation : 0;
}

}  // namespace pontiq::audio
