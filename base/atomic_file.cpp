#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

namespace tal::base {

std::string_view describe(AtomicFileError e) {
  switch (e) {
    case AtomicFileError::createTemporary:
      return "could not create the temporary file";
    case AtomicFileError::write:
      return "could not write the temporary file";
    case AtomicFileError::rename:
      return "could not replace the file";
    case AtomicFileError::syncDirectory:
      return "could not flush the directory";
    case AtomicFileError::flush:
      return "could not flush the temporary file";
    case AtomicFileError::openDirectory:
      return "could not open the directory";
  }
  return "unknown error";
}

std::ostream& operator<<(std::ostream& os, AtomicFileError e) {
  return os << describe(e);
}

namespace {
std::atomic<uint64_t> gCounter{0};

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;  // a write that takes nothing would never finish
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
}  // namespace

std::expected<void, AtomicFileFailure> writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes,
                                                           const AtomicFileOptions& options) {
  const bool fixedName = options.pidTemporaryName || !options.temporaryPath.empty();
  const std::string tmp = !options.temporaryPath.empty() ? options.temporaryPath
                          : options.pidTemporaryName
                              ? fmt::format("{}.tmp-{}", path, ::getpid())
                              : fmt::format("{}.tmp-{}-{}", path, ::getpid(), gCounter.fetch_add(1));
  if (fixedName) (void)::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) return std::unexpected(AtomicFileFailure{AtomicFileError::createTemporary, errno});
  // The umask must not narrow the mode the caller asked for.
  (void)::fchmod(fd, options.mode);
  if (!writeAll(fd, bytes.data(), bytes.size())) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicFileFailure{AtomicFileError::write, err});
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicFileFailure{AtomicFileError::flush, err});
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicFileFailure{AtomicFileError::write, err});
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicFileFailure{AtomicFileError::rename, err});
  }
  if (options.syncDirectory) {
    const int dfd = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return std::unexpected(AtomicFileFailure{AtomicFileError::openDirectory, errno});
    const int rc = ::fsync(dfd);
    const int err = errno;
    ::close(dfd);
    if (rc != 0) return std::unexpected(AtomicFileFailure{AtomicFileError::syncDirectory, err});
  }
  return {};
}

std::expected<void, AtomicFileFailure> writeFileAtomically(const std::string& path, std::string_view text,
                                                           const AtomicFileOptions& options) {
  return writeFileAtomically(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                             options);
}

}  // namespace tal::base
