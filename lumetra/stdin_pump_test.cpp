#include "lumetra/stdin_pump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tal::lumetra {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::string bytes;
  std::vector<uint64_t> times;
  int ends = 0;
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, done);
  }
};

TEST(StdinPump, ChunksWithOneTimeEachThenTheEnd) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Seen seen;
  uint64_t clock = 100;
  auto pump = StdinPump::start(
      p[0],
      [&](std::string_view bytes, uint64_t ns) {
        std::lock_guard lock(seen.mu);
        seen.bytes += bytes;
        seen.times.push_back(ns);
        seen.cv.notify_all();
      },
      [&] {
        std::lock_guard lock(seen.mu);
        ++seen.ends;
        seen.cv.notify_all();
      },
      [&] { return clock++; });
  ASSERT_NE(pump, nullptr);
  // Two commands written at once reach the handler as one chunk, so they share one time.
  ASSERT_EQ(::write(p[1], "mark\nmark\n", 10), 10);
  ASSERT_TRUE(seen.waitFor([&] { return seen.bytes.size() == 10; }));
  ASSERT_EQ(::write(p[1], "camera-rect 0.5", 15), 15);  // not a line yet: passed on as it is
  ASSERT_TRUE(seen.waitFor([&] { return seen.bytes.size() == 25; }));
  EXPECT_EQ(seen.bytes, "mark\nmark\ncamera-rect 0.5");
  EXPECT_EQ(seen.times, (std::vector<uint64_t>{100, 101}));
  ::close(p[1]);
  ASSERT_TRUE(seen.waitFor([&] { return seen.ends == 1; }));
  pump.reset();
  EXPECT_EQ(seen.ends, 1);
  ::close(p[0]);
}

TEST(StdinPump, RemovingItWakesItsThread) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  int calls = 0;
  auto pump = StdinPump::start(
      p[0], [&](std::string_view, uint64_t) { ++calls; }, [&] { ++calls; });
  pump.reset();  // nothing was written and the input is still open: returns anyway
  ASSERT_EQ(::write(p[1], "mark\n", 5), 5);
  ::close(p[1]);
  EXPECT_EQ(calls, 0);
  ::close(p[0]);
}

}  // namespace
}  // namespace tal::lumetra
