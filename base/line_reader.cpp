#include "base/line_reader.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace tal::base
