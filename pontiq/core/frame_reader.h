#pragma once
// Reads a byte stream of frames back into (type, payload) pairs: used by the frame-printing tool
// and by tests that talk to the helper over a pipe.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pontiq::core {

struct RawFrame {
  uint8_t type = 0;
  std::string payload;
  bool operator==(const RawFrame&) const = default;
};

class FrameReader {
 public:
  // Frames with a longer payload are refused (the stream is then unusable).
  explicit FrameReader(size_t maxPayload) : max_(maxPayload) {}
  void feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next whole frame, if one is buffered.
  std::optional<RawFrame> next();
  // A frame announced a payload over the limit; nothing more is read.
  bool failed() const { return failed_; }
  // Bytes of an unfinished frame remain.
  bool hasPartial() const { return buffer_.size() > pos_; }

 private:
  size_t max_;
  std::string buffer_;
  size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace pontiq::core
