// A stand-in for the room-audio helper service, for tests that attach over a real socket.
//
//   fake_room_audio_helper --socket PATH [--reply MODE] [--mic-out FILE] [--max-seconds N]
//
// Listens at PATH and answers each attach request as MODE says: ok, refused:REASON, version2,
// not-json, no-fd, unsealed, small (a 4,096-byte memory file). The region lives in a sealed memory
// file made with room_audio_shm_init. Every 10 ms it drains ring 0 into the mic-out file (raw
// floats) and fills ring 1 with a ramp at 48 kHz (sample n is (n mod 48000) / 48000).
// Prints "ready NAME" once listening (NAME prefixes every memory file it makes), then answers one
// line per command on stdin:
//   io MIC SPEAKER   sets the in-use words                 -> "ok"
//   alive            the heartbeat judged now              -> "alive 0|1"
//   watch MS         judges the heartbeat at every tick for MS ms
//                                                          -> "watched alive=0|1 beats=N"
//   flush            drains ring 0 now                     -> "flushed N" (frames in the file)
//   reply MODE       answers later requests as MODE        -> "ok"
//   die              ends at once, as by a crash
// Ends when stdin closes or after --max-seconds (default 60), so a lost test never leaves it behind.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/service/memfd_shared_memory.h"
#include "room-audio/shared/room_audio_shared.h"

namespace {

int64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "fake_room_audio_helper: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

bool sendReply(int fd, const std::string& text, int memfd) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (memfd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &memfd, sizeof memfd);
  }
  return sendmsg(fd, &msg, MSG_NOSIGNAL) >= 0;
}

struct Helper {
  std::string mode = "ok";
  std::string name;
  int regionFd = -1;
  room_audio_shm* shm = nullptr;
  FILE* micOut = nullptr;
  uint64_t micFrames = 0;
  room_audio_pacer micPacer{};
  uint64_t rampNext = 0;
  int64_t rampStart = 0;
  // A watch under way: until when, whether the beat stayed alive, how many distinct beats it saw.
  int64_t watchUntil = 0;
  bool watchAlive = true;
  uint64_t watchLastBeat = 0;
  int watchBeats = 0;

  void answer(int fd) {
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    const std::string request(buffer, static_cast<size_t>(n));
    if (request.find("\"attach\"") == std::string::npos) return;
    if (mode == "ok") {
      sendReply(fd, R"({"ok":true,"version":1})", regionFd);
    } else if (mode.rfind("refused:", 0) == 0) {
      sendReply(fd, R"({"ok":false,"reason":")" + mode.substr(8) + R"(","version":1})", -1);
    } else if (mode == "version2") {
      sendReply(fd, R"({"ok":true,"version":2})", regionFd);
    } else if (mode == "not-json") {
      sendReply(fd, "attach: ok", regionFd);
    } else if (mode == "no-fd") {
      sendReply(fd, R"({"ok":true,"version":1})", -1);
    } else if (mode == "unsealed" || mode == "small") {
      const bool small = mode == "small";
      const size_t size = small ? 4096 : room_audio_shm_size();
      const int fd2 = platform::service::createMemfd(name + "-" + mode, size, small);
      if (fd2 < 0) fail("memfd");
      if (!small) {
        void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd2, 0);
        if (p == MAP_FAILED) fail("mmap");
        room_audio_shm_init(p, size);
        munmap(p, size);
      }
      sendReply(fd, R"({"ok":true,"version":1})", fd2);
      close(fd2);
    }
  }

  void drainMic() {
    room_audio_ring* ring = room_audio_shm_ring(shm, 0);
    float frames[1024];
    for (size_t avail; (avail = room_audio_ring_available(ring)) > 0;) {
      const size_t got = room_audio_ring_read(ring, &micPacer, frames, std::min<size_t>(avail, 1024));
      if (got == 0) break;
      if (micOut) std::fwrite(frames, sizeof(float), got, micOut);
      micFrames += got;
    }
    if (micOut) std::fflush(micOut);
  }

  void tick(int64_t now) {
    drainMic();
    room_audio_ring* speaker = room_audio_shm_ring(shm, 1);
    const uint64_t due = static_cast<uint64_t>((now - rampStart) / 1000) * 48 / 1000;
    float frames[1024];
    while (rampNext < due) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(due - rampNext, 1024));
      for (size_t i = 0; i < n; ++i) frames[i] = static_cast<float>((rampNext + i) % 48000) / 48000.0f;
      const size_t stored = room_audio_ring_write(speaker, frames, n);
      rampNext += stored;
      if (stored < n) {
        rampNext = due;  // ring full: what could not be stored is skipped, as by a live device
        break;
      }
    }
    if (watchUntil != 0) {
      const uint64_t beat = shm->heartbeat;
      watchAlive = watchAlive && room_audio_shm_helper_alive(shm, room_audio_now_ns());
      if (beat != watchLastBeat) {
        ++watchBeats;
        watchLastBeat = beat;
      }
      if (now >= watchUntil) {
        std::printf("watched alive=%d beats=%d\n", watchAlive ? 1 : 0, watchBeats);
        std::fflush(stdout);
        watchUntil = 0;
      }
    }
  }

  bool command(const std::string& line) {
    int mic = 0;
    int speaker = 0;
    int ms = 0;
    if (std::sscanf(line.c_str(), "io %d %d", &mic, &speaker) == 2) {
      room_audio_shm_set_io(shm, 0, mic != 0);
      room_audio_shm_set_io(shm, 1, speaker != 0);
      std::printf("ok\n");
    } else if (line == "alive") {
      std::printf("alive %d\n", room_audio_shm_helper_alive(shm, room_audio_now_ns()) ? 1 : 0);
    } else if (std::sscanf(line.c_str(), "watch %d", &ms) == 1) {
      watchUntil = nowNs() + static_cast<int64_t>(ms) * 1'000'000;
      watchAlive = true;
      watchLastBeat = shm->heartbeat;
      watchBeats = 0;
    } else if (line == "flush") {
      drainMic();
      std::printf("flushed %llu\n", static_cast<unsigned long long>(micFrames));
    } else if (line.rfind("reply ", 0) == 0) {
      mode = line.substr(6);
      std::printf("ok\n");
    } else if (line == "die") {
      kill(getpid(), SIGKILL);
    } else {
      std::printf("unknown\n");
    }
    std::fflush(stdout);
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string socketPath;
  std::string micPath;
  Helper h;
  int maxSeconds = 60;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--socket") socketPath = argv[i + 1];
    if (key == "--reply") h.mode = argv[i + 1];
    if (key == "--mic-out") micPath = argv[i + 1];
    if (key == "--max-seconds") maxSeconds = std::atoi(argv[i + 1]);
  }
  if (socketPath.empty()) {
    std::fprintf(stderr, "usage: fake_room_audio_helper --socket PATH [--reply MODE] [--mic-out FILE]\n");
    return 64;
  }
  signal(SIGPIPE, SIG_IGN);
  h.name = "fake-room-audio-" + std::to_string(getpid());
  h.regionFd = platform::service::createMemfd(h.name, room_audio_shm_size(), true);
  if (h.regionFd < 0) fail("memfd");
  void* base = mmap(nullptr, room_audio_shm_size(), PROT_READ | PROT_WRITE, MAP_SHARED, h.regionFd, 0);
  if (base == MAP_FAILED) fail("mmap");
  h.shm = room_audio_shm_init(base, room_audio_shm_size());
  if (h.shm == nullptr) fail("region");
  if (!micPath.empty()) {
    h.micOut = std::fopen(micPath.c_str(), "wb");
    if (h.micOut == nullptr) fail("mic-out");
  }
  room_audio_pacer_init(&h.micPacer, 0, ROOM_AUDIO_RING_CAPACITY, ROOM_AUDIO_RING_CAPACITY);

  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0) fail("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) fail("socket path");
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  unlink(socketPath.c_str());  // left behind by a helper that died
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (listen(listener, 8) != 0) fail("listen");
  std::printf("ready %s\n", h.name.c_str());
  std::fflush(stdout);

  const int64_t start = nowNs();
  const int64_t end = start + static_cast<int64_t>(maxSeconds) * 1'000'000'000;
  h.rampStart = start;
  int64_t nextTick = start;
  std::vector<int> clients;
  std::string input;
  for (;;) {
    const int64_t now = nowNs();
    if (now >= end) break;
    if (now >= nextTick) {
      h.tick(now);
      nextTick += 10'000'000;
      if (nextTick < now) nextTick = now + 10'000'000;
    }
    std::vector<pollfd> fds{{0, POLLIN, 0}, {listener, POLLIN, 0}};
    for (const int c : clients) fds.push_back({c, POLLIN, 0});
    const int timeoutMs = static_cast<int>(std::max<int64_t>(0, (nextTick - nowNs()) / 1'000'000) + 1);
    if (poll(fds.data(), fds.size(), timeoutMs) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[0].revents != 0) {
      char buffer[256];
      const ssize_t n = read(0, buffer, sizeof buffer);
      if (n <= 0) break;  // the test is gone
      input.append(buffer, static_cast<size_t>(n));
      for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
        h.command(input.substr(0, nl));
        input.erase(0, nl + 1);
      }
    }
    std::vector<int> open;
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents & POLLIN) h.answer(fds[i].fd);
      if (fds[i].revents & (POLLHUP | POLLERR)) {
        close(fds[i].fd);
      } else {
        open.push_back(fds[i].fd);
      }
    }
    if (fds[1].revents & POLLIN) {
      const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) open.push_back(c);
    }
    clients = open;
  }
  unlink(socketPath.c_str());
  return 0;
}
