#pragma once
// A place for a FrameWriter to write to in tests (an anonymous memory file, so no writer ever
// blocks), and a reader of the frames it holds.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sidecar::core::testing {

struct CapturedFrame {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
  // PCM frames.
  uint64_t timestamp() const {
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t |= uint64_t{payload.at(static_cast<size_t>(i))} << (8 * i);
    return t;
  }
  std::vector<int16_t> samples() const {
    std::vector<int16_t> s;
    for (size_t i = 8; i + 1 < payload.size(); i += 2) {
      s.push_back(static_cast<int16_t>(payload[i] | (payload[i + 1] << 8)));
    }
    return s;
  }
  std::string text() const { return std::string(payload.begin(), payload.end()); }
};

class FrameSink {
 public:
  FrameSink() : fd_(memfd_create("frames", MFD_CLOEXEC)) {}
  ~FrameSink() { close(fd_); }
  FrameSink(const FrameSink&) = delete;
  FrameSink& operator=(const FrameSink&) = delete;
  int fd() const { return fd_; }

  // Every complete frame written so far.
  std::vector<CapturedFrame> frames() const {
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    off_t at = 0;
    for (;;) {
      const ssize_t n = pread(fd_, buf, sizeof buf, at);
      if (n <= 0) break;
      all.insert(all.end(), buf, buf + n);
      at += n;
    }
    std::vector<CapturedFrame> out;
    size_t i = 0;
    while (i + 5 <= all.size()) {
      const uint32_t len = all[i + 1] | (all[i + 2] << 8) | (all[i + 3] << 16) | (uint32_t{all[i + 4]} << 24);
      if (i + 5 + len > all.size()) break;
      out.push_back({all[i], std::vector<uint8_t>(all.begin() + static_cast<long>(i) + 5,
                                                  all.begin() + static_cast<long>(i + 5 + len))});
      i += 5 + len;
    }
    return out;
  }
  std::vector<CapturedFrame> pcmFrames() const {
    std::vector<CapturedFrame> out;
    for (auto& f : frames()) {
      if (f.type == 1) out.push_back(std::move(f));
    }
    return out;
  }

 private:
  int fd_;
};

}  // namespace sidecar::core::testing
