#pragma once
// A shared audio region in ordinary memory, with the virtual microphone in use, for tests of what
// is written into its microphone ring.

#include <cstdint>
#include <vector>

#include "room-audio/shared/room_audio_shared.h"

namespace pontiq::audio::testing {

struct MicRegion {
  std::vector<uint8_t> memory = std::vector<uint8_t>(room_audio_shm_size() + 64);
  room_audio_shm* shm = room_audio_shm_init(memory.data(), memory.size());
  room_audio_ring* mic = room_audio_shm_ring(shm, 0);
  MicRegion() { room_audio_shm_set_io(shm, 0, true); }
  // Samples handed to the ring: stored plus dropped for want of room.
  uint64_t offered() const {
    const auto s = room_audio_ring_get_stats(mic);
    return s.written + s.writer_dropped;
  }
};

}  // namespace pontiq::audio::testing
