// A writer process and a reader process share one region over a memfd mapping, as the Pontiq
// helper and the room-audio helper do. Every frame must arrive once and in order, except those
// the ring's drop counters account for.

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "room-audio/shared/room_audio_shared.h"

namespace {

using Clock = std::chrono::steady_clock;

// Frames are numbered from 1 so silence (0) is never mistaken for audio; floats hold the
// numbers exactly below 2^24.
constexpr uint64_t kFrames = 480 * 4000;  // 40 s of audio, far more than the run lasts

pid_t runWriter(room_audio_ring* ring, std::chrono::milliseconds runFor, uint64_t* lastOffered) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: writes 480-frame blocks with uneven pauses, never retrying what the ring refused.
  const auto end = Clock::now() + runFor;
  std::vector<float> block(480);
  uint64_t next = 1;
  unsigned seed = 12345;
  while (Clock::now() < end && next + 480 <= kFrames) {
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(next + i);
    room_audio_ring_write(ring, block.data(), block.size());
    next += block.size();
    seed = seed * 1103515245 + 12345;
    const auto pause =
        (seed >> 16) % 4 == 0 ? std::chrono::microseconds(0) : std::chrono::microseconds((seed >> 8) % 3000);
    std::this_thread::sleep_for(pause);
  }
  *lastOffered = next - 1;
  _exit(0);
}

TEST(RoomAudioTwoProcess, FramesArriveOnceAndInOrder) {
  const int fd = memfd_create("room-audio-test", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, ROOM_AUDIO_SHM_SIZE + 4096), 0);
  void* base = mmap(nullptr, ROOM_AUDIO_SHM_SIZE + 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(base, MAP_FAILED);
  // A word after the region tells the reader how far the writer got.
  auto* lastOffered = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(base) + ROOM_AUDIO_SHM_SIZE);

  ASSERT_NE(room_audio_shm_init(base, ROOM_AUDIO_SHM_SIZE), nullptr);
  // The reader attaches its own mapping of the same memory, as the other process would.
  void* view = mmap(nullptr, ROOM_AUDIO_SHM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(view, MAP_FAILED);
  room_audio_shm* reader = room_audio_shm_attach(view, ROOM_AUDIO_SHM_SIZE);
  ASSERT_NE(reader, nullptr);
  room_audio_ring* writerRing = room_audio_shm_ring(room_audio_shm_attach(base, ROOM_AUDIO_SHM_SIZE), 0);
  room_audio_ring* readerRing = room_audio_shm_ring(reader, 0);

  const pid_t child = runWriter(writerRing, std::chrono::milliseconds(600), lastOffered);
  ASSERT_GT(child, 0);

  room_audio_pacer pacer;
  room_audio_pacer_init(&pacer, 1440, 1440, 4800);
  std::vector<float> out(480);
  uint64_t received = 0, last = 0;
  bool inOrder = true;
  auto consume = [&](size_t k) {
    for (size_t i = 0; i < k; ++i) {
      const auto v = static_cast<uint64_t>(out[i]);
      inOrder &= v > last;
      last = v;
    }
    received += k;
  };

  const auto deadline = Clock::now() + std::chrono::seconds(20);
  int status = 0;
  bool exited = false;
  unsigned seed = 777;
  int reads = 0;
  while (!exited && Clock::now() < deadline) {
    consume(room_audio_ring_read(readerRing, &pacer, out.data(), out.size()));
    seed = seed * 1103515245 + 12345;
    // Now and then the reader stalls long enough for the ring to fill and the writer to drop.
    const bool stall = ++reads % 60 == 0;
    std::this_thread::sleep_for(stall ? std::chrono::microseconds(60'000)
                                      : std::chrono::microseconds((seed >> 8) % 2500));
    exited = waitpid(child, &status, WNOHANG) == child;
  }
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "writer did not finish in time";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Drain what is left, without waiting for a fresh prime.
  room_audio_pacer_init(&pacer, 1, 8192, 8192);
  while (room_audio_ring_available(readerRing) > 0) consume(room_audio_ring_read(readerRing, &pacer, out.data(), 1));

  const auto stats = room_audio_ring_get_stats(readerRing);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(received + stats.writer_dropped + stats.reader_dropped, *lastOffered);
  EXPECT_EQ(stats.written, *lastOffered - stats.writer_dropped);
  EXPECT_EQ(stats.read, stats.written);
  EXPECT_GT(received, 0u);
  RecordProperty("received", std::to_string(received));
  RecordProperty("writer_dropped", std::to_string(stats.writer_dropped));
  RecordProperty("reader_dropped", std::to_string(stats.reader_dropped));
  RecordProperty("underruns", std::to_string(stats.underruns));

  munmap(view, ROOM_AUDIO_SHM_SIZE);
  munmap(base, ROOM_AUDIO_SHM_SIZE + 4096);
  close(fd);
}

}  // namespace
