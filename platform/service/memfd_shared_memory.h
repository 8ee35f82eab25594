#pragma once
// Shared memory as an anonymous memory file. Only a file whose size is sealed against shrinking is
// accepted: a peer that could shrink it under our mapping would kill whoever touches the lost pages
// with SIGBUS.

#include <memory>
#include <string>

#include "platform/service/service_connection.h"

namespace platform::service {

class MemfdSharedMemory final : public SharedMemory {
 public:
  // Takes ownership of `fd` (closed on every path). Nothing unless it is a memory file sealed
  // against shrinking.
  static std::shared_ptr<MemfdSharedMemory> adopt(int fd);
  ~MemfdSharedMemory() override;
  MemfdSharedMemory(const MemfdSharedMemory&) = delete;
  MemfdSharedMemory& operator=(const MemfdSharedMemory&) = delete;

  std::optional<SharedMapping> map() override;
  int fd() const { return fd_; }
  size_t size() const { return size_; }

 private:
  MemfdSharedMemory(int fd, size_t size) : fd_(fd), size_(size) {}
  int fd_;
  size_t size_;
};

// A new memory file of `size` bytes, close-on-exec, or -1. `sealed` seals its size (shrink, grow
// and further seals), as a well-behaved service does.
int createMemfd(const std::string& name, size_t size, bool sealed);

}  // namespace platform::service
