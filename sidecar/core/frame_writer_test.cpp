#include "sidecar/core/frame_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace sidecar::core {
namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
  uint8_t type;
  Bytes payload;
};

// Reads frames until end of stream; a truncated last frame is reported as incomplete.
std::vector<Frame> readFrames(int fd, bool* truncated = nullptr) {
  Bytes all;
  uint8_t buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      all.insert(all.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  std::vector<Frame> frames;
  size_t i = 0;
  while (i + 5 <= all.size()) {
    const uint32_t len = all[i + 1] | (all[i + 2] << 8) | (all[i + 3] << 16) | (uint32_t(all[i + 4]) << 24);
    if (i + 5 + len > all.size()) break;
    frames.push_back({all[i], Bytes(all.begin() + long(i) + 5, all.begin() + long(i) + 5 + len)});
    i += 5 + len;
  }
  if (truncated != nullptr) *truncated = i != all.size();
  return frames;
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  int r() const { return fds_[0]; }
  int w() const { return fds_[1]; }
  void closeRead() {
    if (fds_[0] >= 0) close(fds_[0]);
    fds_[0] = -1;
  }
  void closeWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(FrameEncoding, Vectors) {
  const int16_t samples[] = {1, -1};
  EXPECT_EQ(encodeFrame(FrameType::pcm, encodePcmPayload(2, samples)),
            (Bytes{0x01, 0x0C, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(encodeFrame(FrameType::pcm, encodePcmPayload(0, {})).size(), 13u);
  EXPECT_EQ(encodeFrame(FrameType::log, {}), (Bytes{0x03, 0, 0, 0, 0}));
  EXPECT_EQ(encodePcmPayload(0x0102030405060708, {}), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(frameTypeFromRaw(2), FrameType::event);
  EXPECT_EQ(frameTypeFromRaw(0), std::nullopt);
  EXPECT_EQ(frameTypeFromRaw(4), std::nullopt);
}

TEST(FrameEncoding, Utf8Cut) {
  EXPECT_EQ(cutUtf8("abc", 3), "abc");
  EXPECT_EQ(cutUtf8("abcd", 3), "abc");
  EXPECT_EQ(cutUtf8("a\xC3\xA9", 2), "a");  // é would be split
  EXPECT_EQ(cutUtf8("a\xE2\x82\xAC"
                    "b",
                    3),
            "a");  // € would be split
  EXPECT_EQ(cutUtf8("a\xE2\x82\xAC"
                    "b",
                    4),
            "a\xE2\x82\xAC");
  EXPECT_EQ(cutUtf8("\xF0\x9F\x98\x80", 2), "");
  // A run of continuation bytes is not a character: the text is cut at the limit, not emptied.
  EXPECT_EQ(cutUtf8(std::string(10, '\x80'), 6), std::string(6, '\x80'));
  EXPECT_EQ(cutUtf8("ab\xF0\x9F\x98\x80", 5), "ab");
}

TEST(FrameWriter, LogLimit) {
  struct Case {
    std::string text;
    size_t expected;
  };
  std::string emoji = std::string(maxFramePayloadBytes - 1, 'a') + "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {std::string(maxFramePayloadBytes, 'x'), maxFramePayloadBytes},
      {std::string(maxFramePayloadBytes + 1, 'x'), maxFramePayloadBytes},
      {emoji, maxFramePayloadBytes - 1},  // the character is left out whole
      {"", 0},
  };
  for (const auto& c : cases) {
    Pipe p;
    std::thread reader([&] {
      auto frames = readFrames(p.r());
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].type, 3);
      EXPECT_EQ(frames[0].payload.size(), c.expected);
    });
    {
      FrameWriter w(p.w());
      w.writeLog(c.text);
    }
    p.closeWrite();
    reader.join();
  }
}

TEST(FrameWriter, EventsAndOversizedFrames) {
  Pipe p;
  FrameWriter w(p.w());
  w.writeEvent(SidecarEvent::Heartbeat{3, 0});
  w.writeEventJSON(std::string_view(R"({"injected":true})"));
  // Above the limit a frame is never emitted.
  w.writeEventJSON(std::string(maxFramePayloadBytes + 1, ' '));
  std::vector<int16_t> big(maxFramePayloadBytes / 2);
  w.writePCM(0, big);
  EXPECT_FALSE(w.isBroken());
  p.closeWrite();
  auto frames = readFrames(p.r());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()),
            R"({"dropped":0,"seq":3,"type":"heartbeat"})");
  EXPECT_EQ(frames[1].type, 2);
}

TEST(FrameWriter, EightThreadsWriteWholeFramesInOrder) {
  Pipe p;
  constexpr int kThreads = 8;
  constexpr int kFrames = 300;
  std::vector<Frame> frames;
  std::thread reader([&] { frames = readFrames(p.r()); });
  {
    FrameWriter w(p.w());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kFrames; ++i) {
          // Frames of varied size, large enough that single writes exceed the pipe's buffer.
          std::vector<int16_t> samples(size_t(1 + (i * 977) % 12000), int16_t(t));
          switch (i % 3) {
            case 0:
              w.writePCM(uint64_t(t) << 32 | uint64_t(i), samples);
              break;
            case 1:
              w.writeLog(std::to_string(t) + ":" + std::to_string(i));
              break;
            default:
              w.writeEvent(SidecarEvent::Heartbeat{uint64_t(i), uint64_t(t)});
              break;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  p.closeWrite();
  reader.join();
  ASSERT_EQ(frames.size(), size_t(kThreads * kFrames));
  std::map<int, int> next;
  for (const auto& f : frames) {
    int t = -1, i = -1;
    if (f.type == 1) {
      uint64_t ts = 0;
      for (int b = 7; b >= 0; --b) ts = ts << 8 | f.payload[size_t(b)];
      t = int(ts >> 32);
      i = int(ts & 0xFFFFFFFF);
      const size_t n = (f.payload.size() - 8) / 2;
      ASSERT_EQ(n, size_t(1 + (i * 977) % 12000));
      for (size_t k = 0; k < n; ++k) ASSERT_EQ(f.payload[8 + 2 * k], uint8_t(t));
    } else if (f.type == 3) {
      const std::string s(f.payload.begin(), f.payload.end());
      t = std::stoi(s.substr(0, s.find(':')));
      i = std::stoi(s.substr(s.find(':') + 1));
    } else {
      ASSERT_EQ(f.type, 2);
      const std::string s(f.payload.begin(), f.payload.end());
      ASSERT_EQ(s.rfind(R"({"dropped":)", 0), 0u) << s;
      t = std::stoi(s.substr(11));
      i = std::stoi(s.substr(s.find("\"seq\":") + 6));
    }
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
}

// A write system call that fails with EINTR before writing anything, every other call.
std::atomic<int> gInterrupts{0};
std::atomic<int> gCalls{0};
ssize_t interruptingWrite(int fd, const void* data, size_t size) {
  if (gCalls.fetch_add(1) % 2 == 0) {
    gInterrupts.fetch_add(1);
    errno = EINTR;
    return -1;
  }
  // Short writes too: the rest must follow where it stopped.
  return ::write(fd, data, size > 3 ? 3 : size);
}

TEST(FrameWriter, InterruptedWritesAreRetried) {
  Pipe p;
  gInterrupts = 0;
  gCalls = 0;
  FrameWriter w(p.w(), &interruptingWrite);
  const int16_t samples[] = {1, -1};
  w.writePCM(2, samples);
  w.writeLog("hello");
  p.closeWrite();
  EXPECT_FALSE(w.isBroken());
  EXPECT_GT(gInterrupts.load(), 4);
  auto frames = readFrames(p.r());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload, (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0xFF, 0xFF}));
  EXPECT_EQ(std::string(frames[1].payload.begin(), frames[1].payload.end()), "hello");
}

TEST(FrameWriter, InterruptedBySignalOnARealPipe) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the blocked write returns EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);

  Pipe p;
  fcntl(p.w(), F_SETPIPE_SZ, 4096);
  // Fill the pipe so the frame's write blocks.
  const int flags = fcntl(p.w(), F_GETFL);
  fcntl(p.w(), F_SETFL, flags | O_NONBLOCK);
  size_t filled = 0;
  const char junk[512] = {};
  for (;;) {
    const ssize_t n = write(p.w(), junk, sizeof junk);
    if (n <= 0) break;
    filled += size_t(n);
  }
  fcntl(p.w(), F_SETFL, flags);

  FrameWriter w(p.w());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    w.writeLog("after the signal");
    done = true;
  });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pthread_kill(writer.native_handle(), SIGUSR2);
  }
  EXPECT_FALSE(done.load());
  // Drain the filler; the frame must then arrive intact.
  std::vector<char> sink(filled);
  size_t got = 0;
  while (got < filled) {
    const ssize_t n = read(p.r(), sink.data() + got, filled - got);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  writer.join();
  p.closeWrite();
  auto frames = readFrames(p.r());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), "after the signal");
  EXPECT_FALSE(w.isBroken());
  sigaction(SIGUSR2, &old, nullptr);
}

TEST(FrameWriter, FullNonBlockingPipeWaitsInsteadOfBreaking) {
  Pipe p;
  fcntl(p.w(), F_SETPIPE_SZ, 4096);
  fcntl(p.w(), F_SETFL, fcntl(p.w(), F_GETFL) | O_NONBLOCK);
  FrameWriter w(p.w());
  std::vector<int16_t> samples(48'000, 7);  // far more than the pipe holds
  std::vector<Frame> frames;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    frames = readFrames(p.r());
  });
  for (int i = 0; i < 5; ++i) w.writePCM(uint64_t(i), samples);
  EXPECT_FALSE(w.isBroken());
  p.closeWrite();
  reader.join();
  ASSERT_EQ(frames.size(), 5u);
  for (const auto& f : frames) EXPECT_EQ(f.payload.size(), 8u + 2 * 48'000);
}

std::atomic<bool> gInsideWrite{false};
std::atomic<bool> gReleaseWrite{false};
ssize_t heldWrite(int fd, const void* data, size_t size) {
  gInsideWrite = true;
  while (!gReleaseWrite) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ::write(fd, data, size);
}

// The last word before an exit goes out when the output takes it now, and never waits: not on a
// full pipe, nor on another frame that holds the output.
TEST(FrameWriter, ALastWordNeverWaits) {
  Pipe p;
  fcntl(p.w(), F_SETPIPE_SZ, 4096);
  FrameWriter w(p.w());
  EXPECT_TRUE(w.writeLogIfFree("shutting down: signal 15"));
  const int flags = fcntl(p.w(), F_GETFL);
  fcntl(p.w(), F_SETFL, flags | O_NONBLOCK);
  const char junk[512] = {};
  while (write(p.w(), junk, sizeof junk) > 0) {
  }
  fcntl(p.w(), F_SETFL, flags);
  EXPECT_FALSE(w.writeLogIfFree("shutting down: stdin closed")) << "the pipe is full";
  EXPECT_FALSE(w.isBroken());

  Pipe q;
  FrameWriter held(q.w(), &heldWrite);
  gInsideWrite = false;
  gReleaseWrite = false;
  std::thread other([&] { held.writeLog("another frame"); });
  while (!gInsideWrite) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(held.writeLogIfFree("shutting down: signal 2")) << "another frame holds the output";
  gReleaseWrite = true;
  other.join();
  q.closeWrite();
  const auto frames = readFrames(q.r());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(std::string(frames[0].payload.begin(), frames[0].payload.end()), "another frame");
}

std::atomic<int> gCountedCalls{0};
ssize_t countingWrite(int fd, const void* data, size_t size) {
  gCountedCalls.fetch_add(1);
  return ::write(fd, data, size);
}

TEST(FrameWriter, ClosedReaderSilencesTheWriterForGood) {
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  struct sigaction old {};
  sigaction(SIGPIPE, &ign, &old);

  Pipe p;
  gCountedCalls = 0;
  FrameWriter w(p.w(), &countingWrite);
  w.writeLog("before");
  EXPECT_FALSE(w.isBroken());
  p.closeRead();
  w.writeLog("fails");
  EXPECT_TRUE(w.isBroken());
  const int calls = gCountedCalls.load();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      w.writeLog("dropped");
      w.writeEvent(SidecarEvent::Heartbeat{1, 0});
      const int16_t s[] = {1};
      w.writePCM(0, s);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(gCountedCalls.load(), calls);  // no system call once broken
  EXPECT_TRUE(w.isBroken());
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace
}  // namespace sidecar::core
