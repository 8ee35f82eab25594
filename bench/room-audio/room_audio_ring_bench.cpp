// Ring write and read of 480-frame blocks (10 ms at 48 kHz), the unit the audio paths move:
// the shared region's ring next to boost::lockfree::spsc_queue doing the same work. Times are
// per 480-frame operation.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/lockfree/spsc_queue.hpp>

#include "room-audio/shared/room_audio_shared.h"

namespace {

constexpr size_t kBlock = 480;

struct Freer {
  void operator()(void* p) const { std::free(p); }
};

struct Region {
  std::unique_ptr<void, Freer> memory{std::aligned_alloc(64, ROOM_AUDIO_SHM_SIZE)};
  room_audio_shm* shm = room_audio_shm_init(memory.get(), ROOM_AUDIO_SHM_SIZE);
  room_audio_ring* ring = room_audio_shm_ring(shm, 0);
};

using BoostRing = boost::lockfree::spsc_queue<float, boost::lockfree::capacity<ROOM_AUDIO_RING_CAPACITY>>;

std::vector<float> block() {
  std::vector<float> v(kBlock);
  for (size_t i = 0; i < kBlock; ++i) v[i] = static_cast<float>(i) / kBlock;
  return v;
}

void BM_RoomRingWrite(benchmark::State& state) {
  Region r;
  const auto in = block();
  for (auto _ : state) {
    benchmark::DoNotOptimize(room_audio_ring_write(r.ring, in.data(), kBlock));
    room_audio_ring_drop_buffered(r.ring);  // two index words: keeps the ring from filling
  }
}

void BM_RoomRingWriteThenRead(benchmark::State& state) {
  Region r;
  room_audio_pacer pacer;
  room_audio_pacer_init(&pacer, 1440, 1440, 4800);
  const auto in = block();
  std::vector<float> out(kBlock);
  // Keep 1440 frames buffered, as the paced reader does in steady state.
  for (int i = 0; i < 3; ++i) room_audio_ring_write(r.ring, in.data(), kBlock);
  for (auto _ : state) {
    room_audio_ring_write(r.ring, in.data(), kBlock);
    benchmark::DoNotOptimize(room_audio_ring_read(r.ring, &pacer, out.data(), kBlock));
  }
  state.SetItemsProcessed(state.iterations() * 2);  // items: 480-frame operations
}

void BM_BoostSpscWriteThenRead(benchmark::State& state) {
  auto q = std::make_unique<BoostRing>();
  const auto in = block();
  std::vector<float> out(kBlock);
  for (int i = 0; i < 3; ++i) q->push(in.data(), kBlock);
  for (auto _ : state) {
    q->push(in.data(), kBlock);
    benchmark::DoNotOptimize(q->pop(out.data(), kBlock));
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

// Producer and consumer on two threads, as in the two processes: the consumer spins on reads.
template <typename Push, typename Pop>
void streamAcrossThreads(benchmark::State& state, Push push, Pop pop) {
  const auto in = block();
  for (auto _ : state) {
    constexpr int kBlocks = 2000;
    std::atomic<bool> done{false};
    std::thread consumer([&] {
      std::vector<float> out(kBlock);
      size_t got = 0;
      while (got < size_t{kBlocks} * kBlock) got += pop(out.data(), kBlock);
      done = true;
    });
    for (int b = 0; b < kBlocks;) {
      if (push(in.data(), kBlock) == kBlock) ++b;
    }
    consumer.join();
    benchmark::DoNotOptimize(done.load());
  }
  state.SetItemsProcessed(state.iterations() * 2000 * 2);
}

void BM_RoomRingAcrossThreads(benchmark::State& state) {
  Region r;
  room_audio_pacer pacer;
  room_audio_pacer_init(&pacer, 1, 8192, 8192);  // no pacing: count every frame once
  streamAcrossThreads(
      state,
      [&](const float* p, size_t n) {
        // All or nothing, like the boost push below, so no frame is dropped.
        return room_audio_ring_available(r.ring) + n <= ROOM_AUDIO_RING_CAPACITY ? room_audio_ring_write(r.ring, p, n)
                                                                                 : size_t{0};
      },
      [&](float* p, size_t n) {
        const size_t avail = room_audio_ring_available(r.ring);
        return avail == 0 ? size_t{0} : room_audio_ring_read(r.ring, &pacer, p, std::min(avail, n));
      });
}

void BM_BoostSpscAcrossThreads(benchmark::State& state) {
  auto q = std::make_unique<BoostRing>();
  streamAcrossThreads(
      state, [&](const float* p, size_t n) { return q->write_available() >= n ? q->push(p, n) : size_t{0}; },
      [&](float* p, size_t n) { return q->pop(p, n); });
}

}  // namespace

BENCHMARK(BM_RoomRingWrite);
BENCHMARK(BM_RoomRingWriteThenRead);
BENCHMARK(BM_BoostSpscWriteThenRead);
BENCHMARK(BM_RoomRingAcrossThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BoostSpscAcrossThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
