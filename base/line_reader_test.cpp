#include "base/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

namespace tal::base {
namespace {

struct Seen {
  std::string text;
  bool tooLong;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> readAll(const std::string& input, size_t max) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    // Small pieces so lines cross read boundaries.
    for (size_t i = 0; i < input.size(); i += 3) {
      (void)!::write(fds[1], input.data() + i, std::min<size_t>(3, input.size() - i));
    }
    ::close(fds[1]);
  });
  std::vector<Seen> seen;
  bool ended = false;
  LineReader r(
      fds[0], max,
      [&](const Line& l) {
        seen.push_back({std::string(l.text), l.tooLong});
      },
      [&] { ended = true; });
  r.runHere();
  writer.join();
  ::close(fds[0]);
  EXPECT_TRUE(ended);
  return seen;
}

TEST(LineReader, SplitsBoundsAndEnds) {
  struct Case {
    std::string input;
    std::vector<Seen> want;
  };
  const Case cases[] = {
      {"a\nbb\n", {{"a", false}, {"bb", false}}},
      {"tail", {{"tail", false}}},
      {"long-tail-no-newline", {{"long-tai", true}}},
      {"\n\n", {{"", false}, {"", false}}},
      {"0123456789abc\nok\n", {{"01234567", true}, {"ok", false}}},
      {"01234567\n", {{"01234567", false}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAll(c.input, 8), c.want) << c.input;
  }
}

TEST(LineReader, NonBlockingInputWaitsInsteadOfEnding) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  std::vector<std::string> seen;
  LineReader r(
      fds[0], 64, [&](const Line& l) { seen.emplace_back(l.text); }, nullptr);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader finds the pipe empty first
    (void)!::write(fds[1], "late\n", 5);
    ::close(fds[1]);
  });
  r.runHere();
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(seen, std::vector<std::string>{"late"});
}

// A task stuck on its queue (as a command is in a write nobody reads) until the test lets it go.
// Where the input hangs up, the hand-over gives up a grace later; elsewhere it waits for the task.
TEST(HandOverWatchingInput, GivesUpAGraceAfterTheInputHangsUpAndOnlyThen) {
  struct Case {
    const char* name;
    std::function<int(std::vector<int>& keep)> input;  // the descriptor to watch; `keep` is closed after
    HandOver want;
  };
  const Case cases[] = {
      {"pipe whose writer closed",
       [](std::vector<int>& keep) {
         int fds[2] = {-1, -1};
         EXPECT_EQ(::pipe(fds), 0);
         EXPECT_EQ(::write(fds[1], "unread\n", 7), 7);  // lines still waiting do not count as input
         ::close(fds[1]);
         keep.push_back(fds[0]);
         return fds[0];
       },
       HandOver::inputClosed},
      {"socket whose peer stopped writing",
       [](std::vector<int>& keep) {
         int fds[2] = {-1, -1};
         EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
         ::shutdown(fds[1], SHUT_WR);
         keep.insert(keep.end(), {fds[0], fds[1]});
         return fds[0];
       },
       HandOver::inputClosed},
      {"pipe still open",
       [](std::vector<int>& keep) {
         int fds[2] = {-1, -1};
         EXPECT_EQ(::pipe(fds), 0);
         EXPECT_EQ(::write(fds[1], "more\n", 5), 5);
         keep.insert(keep.end(), {fds[0], fds[1]});
         return fds[0];
       },
       HandOver::ran},
      {"regular file",
       [](std::vector<int>& keep) {
         FILE* f = std::tmpfile();
         keep.push_back(::dup(::fileno(f)));
         std::fclose(f);
         return keep.back();
       },
       HandOver::ran},
  };
  ThreadQueue queue("hand-over-test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> keep;
    const int input = c.input(keep);
    std::binary_semaphore release(0);
    std::atomic<bool> ran{false};
    // Lets the task go well after the grace, unless the hand-over gave up first.
    std::atomic<bool> returned{false};
    std::thread releaser([&] {
      for (int i = 0; i < 40 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      release.release();
    });
    const HandOver got = handOverWatchingInput(
        queue,
        [&] {
          release.acquire();
          ran = true;
        },
        input, 50'000'000);
    returned = true;
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ran.load(), c.want == HandOver::ran);
    releaser.join();
    // A task the hand-over gave up on still runs, and says so into nothing that was freed.
    queue.sync([] {});
    EXPECT_TRUE(ran);
    for (const int fd : keep) ::close(fd);
  }
}

TEST(HandOverWatchingInput, AQuickTaskRunsAlthoughTheInputHungUpAlready) {
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  ThreadQueue queue("hand-over-test");
  int runs = 0;
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(handOverWatchingInput(
                  queue, [&] { ++runs; }, fds[0], 10'000'000'000),
              HandOver::ran);
  }
  EXPECT_EQ(runs, 100);
  ::close(fds[0]);
}

}  // namespace
}  // namespace tal::base
