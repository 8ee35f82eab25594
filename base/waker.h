#pragma once
// A descriptor that wakes a poll from another thread: readable once woken, until drained.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tal::base {

class Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void wake() const {
    const uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  void drain() const {
    uint64_t n = 0;
    (void)!::read(fd_, &n, sizeof n);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace tal::base
