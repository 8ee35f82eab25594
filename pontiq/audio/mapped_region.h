#pragma once
// The Pontiq helper's hold on the shared audio region: the mapping received from the room-audio
// helper (MappedRegion), or a region in private memory used as an ordinary ring (PrivateRing).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "room-audio/shared/room_audio_shared.h"

namespace pontiq::audio {

// What feeds the mic ring, as the source word says it.
enum class RoomAudioSourceValue : uint32_t { none = 0, room = 1, laptop = 2 };

// The room-audio helper's in-use words.
struct RoomAudioIO {
  bool mic = false;
  bool speaker = false;
  static constexpr RoomAudioIO idle() { return {}; }
  friend bool operator==(const RoomAudioIO&, const RoomAudioIO&) = default;
};

// Serialises the helper's own control words and guarantees that nothing touches the memory once
// it has been invalidated (a late heartbeat or poll on another queue becomes a no-op). The rings
// are used without the lock: each has one producer and one consumer, stopped before invalidation.
class MappedRegion {
 public:
  // Validates the mapping; nothing when it is not a region of ours, in which case the caller
  // still owns (and must unmap) the mapping.
  static std::unique_ptr<MappedRegion> make(void* base, size_t length, bool ownsMapping);
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;
  // Releasing the object does not unmap: owners invalidate first.
  ~MappedRegion() = default;

  room_audio_ring* micRing() const { return micRing_; }
  // For the audio paths' lock-free reads of the in-use words; valid until invalidated.
  room_audio_shm* shm() const { return shm_; }
  room_audio_ring* speakerRing() const { return speakerRing_; }
  bool isMapped() const;
  void beat(uint64_t ns);
  std::optional<RoomAudioIO> ioFlags() const;
  void setSource(RoomAudioSourceValue source);
  // Stops every later use; unmaps (outside the lock) when the mapping is ours. Idempotent.
  void invalidate();

 private:
  MappedRegion(room_audio_shm* shm, void* base, size_t length, bool ownsMapping);

  room_audio_ring* micRing_;
  room_audio_ring* speakerRing_;
  room_audio_shm* shm_;
  void* base_;
  size_t length_;
  bool ownsMapping_;
  mutable std::mutex lock_;
  bool mapped_ = true;
};

// A region in private, 64-byte aligned memory; its ring 0 serves as an in-process ring.
class PrivateRing {
 public:
  static std::unique_ptr<PrivateRing> make();
  ~PrivateRing();
  PrivateRing(const PrivateRing&) = delete;
  PrivateRing& operator=(const PrivateRing&) = delete;
  room_audio_ring* ring() const { return ring_; }

 private:
  PrivateRing(void* base, room_audio_ring* ring) : base_(base), ring_(ring) {}
  void* base_;
  room_audio_ring* ring_;
};

}  // namespace pontiq::audio
