#include "pontiq/audio/room_mic_writer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pontiq::audio {
namespace {

// A region in ordinary memory, with the virtual microphone in use.
struct Region {
  std::vector<uint8_t> memory = std::vector<uint8_t>(room_audio_shm_size() + 64);
  room_audio_shm* shm = room_audio_shm_init(memory.data(), memory.size());
  room_audio_ring* mic = room_audio_shm_ring(shm, 0);
  Region() { room_audio_shm_set_io(shm, 0, true); }
  uint64_t offered() const {
    const auto s = room_audio_ring_get_stats(mic);
    return s.written + s.writer_dropped;
  }
};

TEST(RoomMicWriter, WritesOnlyForTheBoundGenerationWhileTheMicIsInUse) {
  Region region;
  ASSERT_NE(region.shm, nullptr);
  RoomMicWriter writer;
  const std::vector<int16_t> pcm(960, -32768);
  EXPECT_EQ(writer.write(pcm.data(), 960, 1), 0);  // unbound
  writer.bind(region.mic, region.shm, 7);
  struct Case {
    int64_t count;
    uint64_t generation;
    int64_t stored;
  };
  const Case cases[] = {{960, 7, 960}, {0, 7, 0}, {-5, 7, 0}, {960, 0, 0}, {960, 8, 0}, {100, 7, 100}};
  for (const auto& c : cases) EXPECT_EQ(writer.write(pcm.data(), c.count, c.generation), c.stored) << c.count;
  float first = 0;
  room_audio_pacer pacer;
  room_audio_pacer_init(&pacer, 0, 0, ROOM_AUDIO_RING_CAPACITY);
  ASSERT_EQ(room_audio_ring_read(region.mic, &pacer, &first, 1), 1u);
  EXPECT_EQ(first, -1.0f);
  room_audio_shm_set_io(region.shm, 0, false);
  EXPECT_EQ(writer.write(pcm.data(), 960, 7), 0);
  writer.unbind();
  room_audio_shm_set_io(region.shm, 0, true);
  EXPECT_EQ(writer.write(pcm.data(), 960, 7), 0);
}

TEST(RoomMicWriter, MoreThanTheRingHoldsIsDroppedAndCounted) {
  Region region;
  RoomMicWriter writer;
  writer.bind(region.mic, region.shm, 1);
  const std::vector<int16_t> pcm(48'000, 1);
  EXPECT_EQ(writer.write(pcm.data(), 48'000, 1), ROOM_AUDIO_RING_CAPACITY);
  EXPECT_EQ(region.offered(), 48'000u);
}

}  // namespace
}  // namespace pontiq::audio
