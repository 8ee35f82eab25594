#include "pontiq/core/frames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pontiq/core/frame_reader.h"

namespace pontiq::core {
namespace {

std::string bytes(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

// A writer on a temporary file, read back whole.
class FileSink {
 public:
  FileSink() {
    char name[] = "/tmp/pontiq-frames-XXXXXX";
    fd_ = ::mkstemp(name);
    ::unlink(name);
  }
  ~FileSink() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string contents() const {
    std::string out;
    char buf[65536];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  std::vector<RawFrame> frames() const {
    FrameReader r(16 * 1024 * 1024);
    r.feed(contents());
    std::vector<RawFrame> out;
    while (auto f = r.next()) out.push_back(*f);
    EXPECT_FALSE(r.hasPartial());
    return out;
  }

 private:
  int fd_ = -1;
};

TEST(EncodeFrame, Layout) {
  EXPECT_EQ(bytes(encodeFrame(FrameType::log, "")), std::string("\x03\x00\x00\x00\x00", 5));
  EXPECT_EQ(bytes(encodeFrame(FrameType::log, "abc")), std::string("\x03\x03\x00\x00\x00"
                                                                   "abc",
                                                                   8));
  const std::string big(0x01020304 % 300000, 'x');
  const auto f = encodeFrame(FrameType::event, big);
  ASSERT_EQ(f.size(), big.size() + 5);
  EXPECT_EQ(f[0], 2);
  EXPECT_EQ(f[1] | f[2] << 8 | f[3] << 16 | f[4] << 24, static_cast<int>(big.size()));
}

TEST(FrameType, OnlyEventAndLog) {
  for (int raw = 0; raw < 256; ++raw) {
    EXPECT_EQ(frameType(static_cast<uint8_t>(raw)).has_value(), raw == 2 || raw == 3) << raw;
  }
}

TEST(FrameWriter, EventAtTheLimitGoesOutAndOneByteMoreBecomesALogLine) {
  FileSink sink;
  FrameWriter w(sink.fd());
  const std::string exact = "\"" + std::string(maxFramePayloadBytes - 2, 'a') + "\"";
  w.writeEventJSON(exact);
  w.writeEventJSON(exact + " ");
  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, 2);
  EXPECT_EQ(frames[0].payload.size(), maxFramePayloadBytes);
  EXPECT_EQ(frames[1], (RawFrame{3, "room_link.event_dropped reason=oversized bytes=1048577"}));
}

TEST(FrameWriter, LongLogIsCutAtTheLimitOnACharacterBoundary) {
  FileSink sink;
  FrameWriter w(sink.fd());
  w.writeLog(std::string(maxFramePayloadBytes + 1, 'a'));
  // "é" is two bytes: the limit falls inside the last one, which is dropped whole.
  w.writeLog(std::string(maxFramePayloadBytes - 1, 'a') + "\xC3\xA9");
  const std::string raw = sink.contents();
  EXPECT_EQ(raw.substr(0, 5), std::string("\x03\x00\x00\x10\x00", 5));
  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].payload.size(), maxFramePayloadBytes);
  EXPECT_EQ(frames[1].payload, std::string(maxFramePayloadBytes - 1, 'a'));
}

TEST(FrameWriter, EventKeysSortedAtEveryLevelAndSlashKept) {
  FileSink sink;
  FrameWriter w(sink.fd());
  w.writeEvent(events::Host{HostStateFields{HostState::pending, HostMode::shared, std::nullopt, "https://x.example/a",
                                            std::nullopt, std::nullopt, std::nullopt,
                                            std::vector<HostTeam>{{"t1", "Team/1"}}, std::nullopt}});
  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload,
            R"({"mode":"shared","state":"pending","teams":[{"id":"t1","name":"Team/1"}],"type":"room_host",)"
            R"("verification_uri":"https://x.example/a"})");
}

TEST(FrameWriter, UnserialisableEventGoesOutAsEmptyObject) {
  EXPECT_EQ(encodeDeterministicJSON(Json::Object{{"x", std::string("\xFF")}}), "{}");
}

TEST(FrameWriter, ClosedReaderBreaksTheWriterForGood) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  FrameWriter w(fds[1]);
  EXPECT_FALSE(w.isBroken());
  w.writeLog("one");
  EXPECT_TRUE(w.isBroken());
  w.writeEvent(events::Lost{"b"});
  EXPECT_TRUE(w.isBroken());
  ::close(fds[1]);
}

TEST(FrameWriter, NonBlockingPipeIsWaitedOnNotAbandoned) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  FrameWriter w(fds[1]);
  const std::string payload(300'000, 'z');  // more than a pipe holds
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  w.writeLog(payload);
  w.writeLog("after");
  EXPECT_FALSE(w.isBroken());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  FrameReader r(maxFramePayloadBytes);
  r.feed(got);
  EXPECT_EQ(r.next(), (RawFrame{3, payload}));
  EXPECT_EQ(r.next(), (RawFrame{3, "after"}));
}

std::atomic<int> interruptions{0};
void countInterruption(int) {
  interruptions.fetch_add(1);
}

// True while the thread sits in a write(2) that has not returned.
bool blockedInWrite(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  return f >> nr && nr == SYS_write;
}

TEST(FrameWriter, InterruptedWriteIsRetriedAndTheFrameStaysWhole) {
  {
    std::ifstream probe("/proc/self/syscall");
    long nr = -1;
    if (!(probe >> nr)) GTEST_SKIP() << "this kernel does not show a thread's current system call";
  }
  // A handler without SA_RESTART: a write blocked on a full pipe returns EINTR.
  struct sigaction sa {};
  sa.sa_handler = countInterruption;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GE(capacity, 4096);
  FrameWriter w(fds[1]);
  const std::string filler(static_cast<size_t>(capacity) - 5, 'f');
  w.writeLog(filler);  // the pipe is now exactly full
  std::atomic<pid_t> tid{0};
  std::thread writer([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    w.writeLog("after the interruptions");
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const auto waitBlocked = [&] {
    while (tid == 0 || !blockedInWrite(tid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      sched_yield();
    }
    return true;
  };
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(waitBlocked());
    const int before = interruptions.load();
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    while (interruptions.load() == before && std::chrono::steady_clock::now() < deadline) sched_yield();
  }
  ASSERT_TRUE(waitBlocked());  // back in write after the last interruption
  std::string got;
  char buf[4096];
  while (got.size() < filler.size() + 5 + 5 + 23) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(interruptions.load(), 3);
  EXPECT_FALSE(w.isBroken());
  ::close(fds[1]);
  ::close(fds[0]);
  FrameReader r(maxFramePayloadBytes);
  r.feed(got);
  EXPECT_EQ(r.next(), (RawFrame{3, filler}));
  EXPECT_EQ(r.next(), (RawFrame{3, "after the interruptions"}));
  EXPECT_FALSE(r.hasPartial());
}

TEST(FrameWriter, ConcurrentWritersNeverInterleave) {
  FileSink sink;
  FrameWriter w(sink.fd());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 200; ++i) w.writeLog(std::string(1000 + static_cast<size_t>(i), static_cast<char>('a' + t)));
    });
  }
  for (auto& t : threads) t.join();
  const auto frames = sink.frames();
  ASSERT_EQ(frames.size(), 800u);
  for (const auto& f : frames) {
    EXPECT_EQ(f.payload.find_first_not_of(f.payload[0]), std::string::npos);
  }
}

}  // namespace
}  // namespace pontiq::core
