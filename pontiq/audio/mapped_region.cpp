#include "pontiq/audio/mapped_region.h"

#include <sys/mman.h>

#include <cstdlib>

namespace pontiq::audio {

std::unique_ptr<MappedRegion> MappedRegion::make(void* base, size_t length, bool ownsMapping) {
  room_audio_shm* shm = room_audio_shm_attach(base, length);
  if (shm == nullptr) return nullptr;
  return std::unique_ptr<MappedRegion>(new MappedRegion(shm, base, length, ownsMapping));
}

MappedRegion::MappedRegion(room_audio_shm* shm, void* base, size_t length, bool ownsMapping)
    : micRing_(room_audio_shm_ring(shm, 0)),
      speakerRing_(room_audio_shm_ring(shm, 1)),
      shm_(shm),
      base_(base),
      length_(length),
      ownsMapping_(ownsMapping) {}

bool MappedRegion::isMapped() const {
  std::lock_guard guard(lock_);
  return mapped_;
}

void MappedRegion::beat(uint64_t ns) {
  std::lock_guard guard(lock_);
  if (mapped_) room_audio_shm_beat(shm_, ns);
}

std::optional<RoomAudioIO> MappedRegion::ioFlags() const {
  std::lock_guard guard(lock_);
  if (!mapped_) return std::nullopt;
  return RoomAudioIO{room_audio_shm_io(shm_, 0), room_audio_shm_io(shm_, 1)};
}

void MappedRegion::setSource(RoomAudioSourceValue source) {
  std::lock_guard guard(lock_);
  if (mapped_) room_audio_shm_set_source(shm_, static_cast<uint32_t>(source));
}

void MappedRegion::invalidate() {
  bool unmap = false;
  {
    std::lock_guard guard(lock_);
    unmap = mapped_ && ownsMapping_;
    mapped_ = false;
  }
  if (unmap) munmap(base_, length_);
}

std::unique_ptr<PrivateRing> PrivateRing::make() {
  const size_t size = (room_audio_shm_size() + 63) / 64 * 64;
  void* base = std::aligned_alloc(64, size);
  if (base == nullptr) return nullptr;
  room_audio_shm* shm = room_audio_shm_init(base, size);
  if (shm == nullptr) {
    std::free(base);
    return nullptr;
  }
  return std::unique_ptr<PrivateRing>(new PrivateRing(base, room_audio_shm_ring(shm, 0)));
}

PrivateRing::~PrivateRing() {
  std::free(base_);
}

}  // namespace pontiq::audio
