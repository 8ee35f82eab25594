#pragma once
// Room-microphone audio from the protocol library's event thread into ring 0 of the shared audio
// region. The library thread never waits here: a busy lock drops the samples.

#include <array>
#include <cstdint>
#include <mutex>

#include "room-audio/shared/room_audio_shared.h"

namespace pontiq::audio {

class RoomMicWriter final {
 public:
  RoomMicWriter() = default;
  RoomMicWriter(const RoomMicWriter&) = delete;
  RoomMicWriter& operator=(const RoomMicWriter&) = delete;

  // Frames stored in ring 0. Nothing is written for a count <= 0, generation 0, a busy lock, an
  // unbound writer, another link's generation, or while the virtual microphone is not in use.
  int64_t write(const int16_t* samples, int64_t count, uint64_t generation);

  // The engine's side: bound to ring 0 of the region for one link generation, and unbound.
  void bind(room_audio_ring* ring, room_audio_shm* shm, uint64_t generation);
  void unbind() { bind(nullptr, nullptr, 0); }

 private:
  static constexpr int64_t kChunk = 960;
  std::mutex lock_;
  std::array<float, kChunk> scratch_{};
  room_audio_ring* ring_ = nullptr;
  room_audio_shm* shm_ = nullptr;
  uint64_t generation_ = 0;
};

}  // namespace pontiq::audio
