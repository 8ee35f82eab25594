// The region is written by another process: whatever its words hold, our side must neither crash
// nor touch memory outside the region. The input sets the header and ring words, then drives a
// sequence of writes and paced reads.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "room-audio/shared/room_audio_shared.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static void* memory = std::aligned_alloc(64, ROOM_AUDIO_SHM_SIZE);
  room_audio_shm* shm = room_audio_shm_init(memory, ROOM_AUDIO_SHM_SIZE);
  auto take = [&](void* dst, size_t n) {
    const size_t k = n < size ? n : size;
    std::memcpy(dst, data, k);
    data += k;
    size -= k;
  };
  // The first 0xC0 bytes: the header as the other side left it.
  take(memory, 0xC0);
  for (int which = 0; which < 2; ++which) {
    room_audio_ring* ring = &shm->rings[which];
    take(&ring->write_index, 8);
    take(&ring->read_index, 8);
  }
  room_audio_shm* attached = room_audio_shm_attach(memory, ROOM_AUDIO_SHM_SIZE);
  room_audio_shm_source(shm);
  room_audio_shm_io(shm, 0);
  room_audio_shm_helper_alive(shm, 12345);
  if (attached == nullptr) attached = shm;

  room_audio_pacer pacer;
  uint32_t params[3] = {1440, 1440, 4800};
  take(params, sizeof params);
  room_audio_pacer_init(&pacer, params[0], params[1], params[2]);
  std::vector<float> buf(ROOM_AUDIO_RING_CAPACITY * 2);
  while (size >= 3) {
    const int which = data[0] & 1;
    const bool write = (data[0] & 2) != 0;
    const size_t n = (size_t{data[1]} << 8 | data[2]) % buf.size();
    data += 3;
    size -= 3;
    room_audio_ring* ring = room_audio_shm_ring(attached, which);
    if (write) {
      room_audio_ring_write(ring, buf.data(), n);
    } else {
      room_audio_ring_read(ring, &pacer, buf.data(), n);
    }
    room_audio_ring_available(ring);
    room_audio_ring_get_stats(ring);
  }
  return 0;
}
