#include "pontiq/audio/room_mic_writer.h"

#include "pontiq/audio/testing/mic_region.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pontiq::audio {
namespace {

using testing::MicRegion;

TEST(RoomMicWriter, WritesOnlyForTheBoundGenerationWhileTheMicIsInUse) {
  MicRegion region;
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
  MicRegion region;
  RoomMicWriter writer;
  writer.bind(region.mic, region.shm, 1);
  const std::vector<int16_t> pcm(48'000, 1);
  EXPECT_EQ(writer.write(pcm.data(), 48'000, 1), ROOM_AUDIO_RING_CAPACITY);
  EXPECT_EQ(region.offered(), 48'000u);
}

}  // namespace
}  // namespace pontiq::audio
