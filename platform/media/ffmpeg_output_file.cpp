#include "platform/media/ffmpeg_output_file.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::media {

struct FfmpegOutputCallbacks {
  static int write(void* opaque, uint8_t* data, int size, AVIODataMarkerType type, int64_t) {
    // The muxer marks where a fragment (a sync or boundary point) and the closing index (the trailer)
    // begin; what came before such a mark is whole.
    const bool partStart = type == AVIO_DATA_MARKER_SYNC_POINT || type == AVIO_DATA_MARKER_BOUNDARY_POINT ||
                           type == AVIO_DATA_MARKER_TRAILER;
    return static_cast<FfmpegOutputFile*>(opaque)->write(data, size, partStart);
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    return static_cast<FfmpegOutputFile*>(opaque)->seek(offset, whence);
  }
};

namespace {
// libavformat's own file protocol writes in pieces of this size.
constexpr int kWriteBufferBytes = 32 * 1024;
}  // namespace

std::expected<std::unique_ptr<FfmpegOutputFile>, std::string> FfmpegOutputFile::create(const std::string& path, bool fragmented) {
  std::unique_ptr<FfmpegOutputFile> file(new FfmpegOutputFile());
  file->fragmented_ = fragmented;
  file->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (file->fd_ < 0) return std::unexpected(std::string(std::strerror(errno)));
  auto* buffer = static_cast<unsigned char*>(av_malloc(kWriteBufferBytes));
  if (buffer == nullptr) return std::unexpected(std::string("out of memory"));
  file->io_ =
      avio_alloc_context(buffer, kWriteBufferBytes, 1, file.get(), nullptr, nullptr, &FfmpegOutputCallbacks::seek);
  if (file->io_ == nullptr) {
    av_free(buffer);
    return std::unexpected(std::string("out of memory"));
  }
  file->io_->write_data_type = &FfmpegOutputCallbacks::write;
  return file;
}

FfmpegOutputFile::~FfmpegOutputFile() {
  close();
}

int FfmpegOutputFile::write(const uint8_t* data, int size, bool partStart) {
  if (failed_) return AVERROR(error_);
  // A part begins where the file ends: the muxer goes back only to fill in sizes within a part.
  if (partStart && at_ >= wholeEnd_) wholeEnd_ = at_;
  size_t done = 0;
  while (done < static_cast<size_t>(size)) {
    const ssize_t n = ::write(fd_, data + done, static_cast<size_t>(size) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = n < 0 ? errno : ENOSPC;
      failed_ = true;
      // Nothing more reaches the file (libavformat writes no more after an error): the part cut by the
      // failure goes, and with it whatever the file held beyond the last whole part.
      if (fragmented_) (void)!::ftruncate(fd_, static_cast<off_t>(wholeEnd_));
      return AVERROR(error_);
    }
    done += static_cast<size_t>(n);
    at_ += n;
  }
  return size;
}

int64_t FfmpegOutputFile::seek(int64_t offset, int whence) {
  if ((whence & AVSEEK_SIZE) != 0) {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
  }
  const off_t to = ::lseek(fd_, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  if (to < 0) return AVERROR(errno);
  at_ = to;
  return to;
}

std::string FfmpegOutputFile::close() {
  std::string error;
  if (io_ != nullptr) {
    avio_flush(io_);
    if (failed_) {
      error = std::strerror(error_);
    } else if (io_->error < 0) {
      char text[AV_ERROR_MAX_STRING_SIZE] = {};
      av_strerror(io_->error, text, sizeof text);
      error = text;
    }
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  if (fd_ >= 0 && ::close(fd_) != 0 && error.empty() && errno != EINTR) error = std::strerror(errno);
  fd_ = -1;
  return error;
}

}  // namespace platform::media
