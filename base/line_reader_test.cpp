#include "base/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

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

}  // namespace
}  // namespace tal::base
