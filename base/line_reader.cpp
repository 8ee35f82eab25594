#include "base/line_reader.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

namespace tal::base {

LineReader::LineReader(int fd, size_t maxLineBytes, OnLine onLine, OnEnd onEnd)
    : fd_(fd), max_(maxLineBytes), onLine_(std::move(onLine)), onEnd_(std::move(onEnd)) {}

LineReader::~LineReader() {
  if (thread_.joinable()) thread_.join();
}

void LineReader::start(const std::string& threadName) {
  thread_ = std::thread([this, threadName] {
    pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
    runHere();
  });
}

void LineReader::detach() {
  if (thread_.joinable()) thread_.detach();
}

void LineReader::runHere() {
  std::string line;
  bool tooLong = false;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor from the parent: nothing yet is not the end of input.
      pollfd p{fd_, POLLIN, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) break;
    const char* p = buf;
    const char* end = buf + n;
    while (p < end) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      const char* stop = nl ? nl : end;
      const size_t room = line.size() < max_ ? max_ - line.size() : 0;
      const size_t take = std::min(room, static_cast<size_t>(stop - p));
      line.append(p, take);
      if (static_cast<size_t>(stop - p) > take) tooLong = true;
      if (!nl) break;
      onLine_(Line{line, tooLong});
      line.clear();
      tooLong = false;
      p = nl + 1;
    }
  }
  if (!line.empty() || tooLong) onLine_(Line{line, tooLong});
  if (onEnd_) onEnd_();
}

HandOver handOverWatchingInput(SerialQueue& queue, std::function<void()> task, int inputFd, int64_t graceNanos) {
  // Shared with the task, which may still run (and say it ran) once the wait has given up.
  struct Ran {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Ran() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto ran = std::make_shared<Ran>();
  if (ran->fd < 0) {
    queue.sync(std::move(task));
    return HandOver::ran;
  }
  queue.async([task = std::move(task), ran] {
    task();
    const uint64_t one = 1;
    (void)!::write(ran->fd, &one, sizeof one);
  });
  using Steady = std::chrono::steady_clock;
  std::optional<Steady::time_point> deadline;
  for (;;) {
    // Only the hang-up is asked for: lines waiting to be read do not wake the wait.
    pollfd fds[2] = {{ran->fd, POLLIN, 0}, {inputFd, POLLRDHUP, 0}};
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Steady::now()).count();
      timeout = static_cast<int>(std::max<int64_t>(left, 0));
    }
    const int rc = ::poll(fds, deadline ? 1 : 2, timeout);
    if (rc < 0 && errno != EINTR) {
      // Cannot watch: wait for the task alone.
      pollfd only{ran->fd, POLLIN, 0};
      while (::poll(&only, 1, -1) < 0 && errno == EINTR) {
      }
      return HandOver::ran;
    }
    if (fds[0].revents & POLLIN) return HandOver::ran;
    if (deadline && Steady::now() >= *deadline) return HandOver::inputClosed;
    if (!deadline && (fds[1].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL))) {
      deadline = Steady::now() + std::chrono::nanoseconds(graceNanos);
    }
  }
}

}  // namespace tal::base
