#include "platform/service/memfd_shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::service {

std::shared_ptr<MemfdSharedMemory> MemfdSharedMemory::adopt(int fd) {
  if (fd < 0) return nullptr;
  const int seals = fcntl(fd, F_GET_SEALS);
  struct stat st {};
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    close(fd);
    return nullptr;
  }
  return std::shared_ptr<MemfdSharedMemory>(new MemfdSharedMemory(fd, static_cast<size_t>(st.st_size)));
}

MemfdSharedMemory::~MemfdSharedMemory() {
  close(fd_);
}

std::optional<SharedMapping> MemfdSharedMemory::map() {
  if (size_ == 0) return SharedMapping{};
  void* address = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (address == MAP_FAILED) return std::nullopt;
  return SharedMapping{address, size_};
}

int createMemfd(const std::string& name, size_t size, bool sealed) {
  const int fd = memfd_create(name.c_str(), MFD_CLOEXEC | (sealed ? MFD_ALLOW_SEALING : 0u));
  if (fd < 0) return -1;
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 ||
      (sealed && fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace platform::service
