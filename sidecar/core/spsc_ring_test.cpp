#include "sidecar/core/spsc_ring.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sidecar::core {
namespace {

TEST(Atomic, Operations) {
  Atomic<uint64_t> u(UINT64_MAX);
  EXPECT_EQ(u.wrappingAdd(1, AtomicAPIOrdering::relaxed), UINT64_MAX);
  EXPECT_EQ(u.load(), 0u);
  EXPECT_EQ(u.exchange(5), 0u);
  auto failed = u.compareExchange(4, 9);
  EXPECT_FALSE(failed.exchanged);
  EXPECT_EQ(failed.original, 5u);
  EXPECT_EQ(u.load(), 5u);
  auto ok = u.compareExchange(5, 9);
  EXPECT_TRUE(ok.exchanged);
  EXPECT_EQ(ok.original, 5u);
  EXPECT_EQ(u.load(), 9u);

  Atomic<int64_t> i(INT64_MAX);
  EXPECT_EQ(i.wrappingAdd(1), INT64_MAX);
  EXPECT_EQ(i.load(), INT64_MIN);
  EXPECT_EQ(i.wrappingAdd(-1), INT64_MIN);
  EXPECT_EQ(i.load(), INT64_MAX);

  Atomic<bool> b(false);
  EXPECT_FALSE(b.exchange(true));
  EXPECT_TRUE(b.load());
  EXPECT_FALSE(b.compareExchange(false, true).exchanged);

  Atomic<int32_t> small(-1);  // a narrower value keeps its sign through the packed word
  EXPECT_EQ(small.load(), -1);
  EXPECT_EQ(small.wrappingAdd(2), -1);
  EXPECT_EQ(small.load(), 1);
}

TEST(Atomic, ConcurrentAddsAreNotLost) {
  Atomic<uint64_t> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50'000; ++i) counter.wrappingAdd(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter.load(), 200'000u);
}

std::vector<float> seq(int from, int n) {
  std::vector<float> v;
  for (int i = 0; i < n; ++i) v.push_back(float(from + i));
  return v;
}

TEST(SpscRing, FullRingRefusesNewestSamplesInWholeFrames) {
  struct Case {
    int unread, offered, stride, stored, dropped;
  };
  const Case cases[] = {
      {6, 5, 1, 2, 3}, {5, 4, 2, 2, 2}, {8, 4, 1, 0, 4}, {0, 8, 1, 8, 0}, {0, 9, 3, 6, 3},
  };
  for (const auto& c : cases) {
    SpscRing ring(8);
    const auto filler = seq(100, c.unread);
    ASSERT_EQ(ring.write(filler.data(), c.unread, 1), c.unread);
    const auto offer = seq(0, c.offered);
    EXPECT_EQ(ring.write(offer.data(), c.offered, c.stride), c.stored) << c.unread << "/" << c.offered;
    EXPECT_EQ(ring.droppedSamples(), c.dropped);
    EXPECT_EQ(ring.fillLevel(), c.unread + c.stored);
    // The unread samples are never overwritten.
    std::vector<float> out(8);
    ASSERT_EQ(ring.read(out.data(), 8), c.unread + c.stored);
    for (int k = 0; k < c.unread; ++k) EXPECT_EQ(out[size_t(k)], float(100 + k));
  }
}

TEST(SpscRing, WrapsAroundInOrder) {
  SpscRing ring(8);
  std::vector<float> out(8);
  auto a = seq(0, 6);
  ASSERT_EQ(ring.write(a.data(), 6, 1), 6);
  ASSERT_EQ(ring.read(out.data(), 4), 4);
  auto b = seq(6, 5);  // slots 6, 7, 0, 1, 2
  ASSERT_EQ(ring.write(b.data(), 5, 1), 5);
  ASSERT_EQ(ring.read(out.data(), 8), 7);
  for (int k = 0; k < 7; ++k) EXPECT_EQ(out[size_t(k)], float(4 + k));
}

TEST(SpscRing, ReadEdges) {
  SpscRing ring(16);
  std::vector<float> out(16, -1);
  EXPECT_EQ(ring.read(out.data(), 16), 0);
  EXPECT_EQ(out[0], -1);
  EXPECT_EQ(ring.fillLevel(), 0);
  auto a = seq(0, 10);
  ring.write(a.data(), 10, 1);
  EXPECT_EQ(ring.read(out.data(), 3), 3);
  EXPECT_EQ(ring.fillLevel(), 7);
  EXPECT_EQ(ring.read(out.data(), 0), 0);
  EXPECT_EQ(ring.capacity(), 16);
}

TEST(SpscRingDeathTest, CapacityMustBeAPowerOfTwo) {
  EXPECT_DEATH(SpscRing(12), "power of two");
  EXPECT_DEATH(SpscRing(0), "power of two");
}

TEST(SpscRing, ProducerAndConsumerThreads) {
  SpscRing ring(1024);
  constexpr int kTotal = 2'000'000;
  std::thread producer([&] {
    std::vector<float> block(64);
    int next = 0;
    while (next < kTotal) {
      const int n = std::min<int>(64, kTotal - next);
      for (int k = 0; k < n; ++k) block[size_t(k)] = float(next + k);
      next += int(ring.write(block.data(), n, 1));  // a refused tail is offered again
    }
  });
  std::vector<float> out(100);
  int expected = 0;
  bool inOrder = true;
  while (expected < kTotal) {
    const auto n = ring.read(out.data(), 100);
    for (int64_t k = 0; k < n; ++k) inOrder &= out[size_t(k)] == float(expected++);
  }
  producer.join();
  EXPECT_TRUE(inOrder);
}

}  // namespace
}  // namespace sidecar::core
