#include "screen/capture/frame_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace tal::screen {

std::string FrameRow::ms3(int64_t nanos) {
  const bool negative = nanos < 0;
  const uint64_t a = negative ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  const uint64_t whole = a / 1'000'000;
  const uint64_t fraction = a / 1'000 - whole * 1'000;
  return fmt::format("{}{}.{:03}", negative ? "-" : "", whole, fraction);
}

std::string FrameRow::jsonLine(const ClockAnchor& anchor) const {
  const int64_t d = anchor.deltaNs(hostNs);
  std::string line = fmt::format(R"({{"i":{},"pts_ms":{},"t_host_ns":{},"t_utc":"{}")", index, ms3(d), hostNs,
                                 RFC3339::string(anchor.utc(hostNs)));
  if (segment > 0) line += fmt::format(R"(,"seg":{})", segment);
  if (contentScale && std::fabs(*contentScale - 1.0) > 0.0001) {
    line += fmt::format(R"(,"content_scale":{:.4f})", *contentScale);
  }
  line += '}';
  return line;
}

std::expected<FrameLog, FileError> FrameLog::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(FileError{"open", path, errno});
  return FrameLog(fd, path);
}

FrameLog::FrameLog(FrameLog&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), rows_(o.rows_), size_(o.size_) {}

FrameLog& FrameLog::operator=(FrameLog&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
    rows_ = o.rows_;
    size_ = o.size_;
  }
  return *this;
}

FrameLog::~FrameLog() {
  close();
}

std::expected<void, FileError> FrameLog::append(const FrameRow& row, const ClockAnchor& anchor) {
  if (fd_ < 0) return std::unexpected(FileError{"write", path_, EBADF});
  std::string line = row.jsonLine(anchor);
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      // A half-written line would glue the next row onto it; cut the file back to whole lines.
      if (done > 0) (void)::ftruncate(fd_, static_cast<off_t>(size_));
      (void)::lseek(fd_, static_cast<off_t>(size_), SEEK_SET);
      return std::unexpected(FileError{"write", path_, err});
    }
    done += static_cast<size_t>(n);
  }
  size_ += line.size();
  ++rows_;
  return {};
}

void FrameLog::close() {
  if (fd_ >= 0) {
    (void)::close(fd_);
    fd_ = -1;
  }
}

}  // namespace tal::screen
