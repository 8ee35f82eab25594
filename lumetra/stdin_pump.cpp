#include "lumetra/stdin_pump.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "sidecar/core/host_clock.h"

namespace tal::lumetra {

std::unique_ptr<StdinPump> StdinPump::start(int fd, Chunk onChunk, End onEnd, std::function<uint64_t()> now) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return nullptr;
  if (!now) now = [] { return sidecar::core::HostClock::nowNanos(); };
  std::unique_ptr<StdinPump> pump(new StdinPump(fd, wake, std::move(onChunk), std::move(onEnd), std::move(now)));
  pump->thread_ = std::thread([p = pump.get()] { p->run(); });
  return pump;
}

StdinPump::StdinPump(int fd, int wakeFd, Chunk onChunk, End onEnd, std::function<uint64_t()> now)
    : fd_(fd), wakeFd_(wakeFd), onChunk_(std::move(onChunk)), onEnd_(std::move(onEnd)), now_(std::move(now)) {}

StdinPump::~StdinPump() {
  const uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // removed by its own handler: the thread returns right after
    } else {
      thread_.join();
    }
  }
  ::close(wakeFd_);
}

void StdinPump::run() {
  char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {fd_, POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) return;
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The end of input (or an input that can no longer be read): said once, then the thread ends.
      if (onEnd_) onEnd_();
      return;
    }
    if (onChunk_) onChunk_(std::string_view(buffer, static_cast<size_t>(n)), now_());
  }
}

}  // namespace tal::lumetra
