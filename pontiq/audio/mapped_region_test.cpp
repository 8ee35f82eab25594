#include "pontiq/audio/mapped_region.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pontiq::audio {
namespace {

// A region the way the room-audio helper hands it over: shared memory, created and filled in by
// the other side.
struct SharedMapping {
  SharedMapping() {
    fd = memfd_create("room-audio-region", MFD_CLOEXEC);
    EXPECT_EQ(ftruncate(fd, ROOM_AUDIO_SHM_SIZE), 0);
    creator = mmap(nullptr, ROOM_AUDIO_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    helper = mmap(nullptr, ROOM_AUDIO_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  ~SharedMapping() {
    munmap(creator, ROOM_AUDIO_SHM_SIZE);
    close(fd);
  }
  int fd = -1;
  void* creator = nullptr;  // the room-audio helper's view
  void* helper = nullptr;   // ours
};

bool isMappedPage(void* p) {
  unsigned char v = 0;
  return mincore(p, 1, &v) == 0;
}

TEST(MappedRegion, ControlWordsUntilInvalidated) {
  SharedMapping m;
  room_audio_shm* other = room_audio_shm_init(m.creator, ROOM_AUDIO_SHM_SIZE);
  ASSERT_NE(other, nullptr);
  auto region = MappedRegion::make(m.helper, ROOM_AUDIO_SHM_SIZE, true);
  ASSERT_NE(region, nullptr);
  EXPECT_TRUE(region->isMapped());
  EXPECT_EQ(reinterpret_cast<uint8_t*>(region->micRing()) - static_cast<uint8_t*>(m.helper), 0xC0);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(region->speakerRing()) - static_cast<uint8_t*>(m.helper), 0x81C0);

  region->beat(123'000'000'000);
  EXPECT_TRUE(room_audio_shm_helper_alive(other, 123'100'000'000));
  region->setSource(RoomAudioSourceValue::laptop);
  EXPECT_EQ(room_audio_shm_source(other), 2u);
  EXPECT_EQ(region->ioFlags(), RoomAudioIO::idle());
  room_audio_shm_set_io(other, 1, true);
  EXPECT_EQ(region->ioFlags(), (RoomAudioIO{false, true}));

  region->invalidate();
  EXPECT_FALSE(region->isMapped());
  EXPECT_FALSE(isMappedPage(m.helper));  // our mapping is gone
  // Late calls are no-ops and never touch the memory.
  region->beat(1);
  region->setSource(RoomAudioSourceValue::room);
  EXPECT_EQ(region->ioFlags(), std::nullopt);
  region->invalidate();
  EXPECT_EQ(room_audio_shm_source(other), 2u);
}

TEST(MappedRegion, NotOwnedMappingStaysMapped) {
  SharedMapping m;
  room_audio_shm_init(m.creator, ROOM_AUDIO_SHM_SIZE);
  auto region = MappedRegion::make(m.helper, ROOM_AUDIO_SHM_SIZE, false);
  ASSERT_NE(region, nullptr);
  region->invalidate();
  EXPECT_TRUE(isMappedPage(m.helper));
  munmap(m.helper, ROOM_AUDIO_SHM_SIZE);
}

TEST(MappedRegion, RefusesWhatIsNotARegion) {
  SharedMapping m;
  EXPECT_EQ(MappedRegion::make(m.helper, ROOM_AUDIO_SHM_SIZE, true), nullptr);  // never initialised
  room_audio_shm_init(m.creator, ROOM_AUDIO_SHM_SIZE);
  EXPECT_EQ(MappedRegion::make(m.helper, ROOM_AUDIO_SHM_SIZE - 1, true), nullptr);
  EXPECT_EQ(MappedRegion::make(nullptr, ROOM_AUDIO_SHM_SIZE, true), nullptr);
  // The caller still owns the mapping after a refusal.
  EXPECT_TRUE(isMappedPage(m.helper));
  munmap(m.helper, ROOM_AUDIO_SHM_SIZE);
}

TEST(PrivateRing, IsAnOrdinaryRing) {
  auto ring = PrivateRing::make();
  ASSERT_NE(ring, nullptr);
  room_audio_pacer pacer;
  room_audio_pacer_init(&pacer, 1, 1440, 4800);
  const float in[] = {0.25f, 0.5f};
  EXPECT_EQ(room_audio_ring_write(ring->ring(), in, 2), 2u);
  float out[2] = {};
  EXPECT_EQ(room_audio_ring_read(ring->ring(), &pacer, out, 2), 2u);
  EXPECT_EQ(out[1], 0.5f);
}

}  // namespace
}  // namespace pontiq::audio
