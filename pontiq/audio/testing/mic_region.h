#pragma once
// A shared audio region in ordinary memory, with the virtual microphone in use, for tests of what
// is written into its microphone ring.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "room-audio/shared/room_audio_shared.h"

namespace pontiq::audio::testing {

struct MicRegion {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  // The region must sit on a 64-byte boundary, which ordinary heap blocks do not promise.
  static constexpr size_t kAlignment = 64;
  static size_t storageSize() { return (room_audio_shm_size() + kAlignment - 1) / kAlignment * kAlignment; }

  std::unique_ptr<void, Free> memory{std::aligned_alloc(kAlignment, storageSize())};
  room_audio_shm* shm = room_audio_shm_init(memory.get(), storageSize());
  room_audio_ring* mic = room_audio_shm_ring(shm, 0);
  MicRegion() { room_audio_shm_set_io(shm, 0, true); }
  // Samples handed to the ring: stored plus dropped for want of room.
  uint64_t offered() const {
    const auto s = room_audio_ring_get_stats(mic);
    return s.written + s.writer_dropped;
  }
};

}  // namespace pontiq::audio::testing
