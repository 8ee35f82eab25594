#include "pontiq/core/frame_reader.h"

namespace pontiq::core {

std::optional<RawFrame> FrameReader::next() {
  if (failed_ || buffer_.size() - pos_ < 5) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + pos_);
  const uint32_t len = static_cast<uint32_t>(p[1]) | static_cast<uint32_t>(p[2]) << 8 |
                       static_cast<uint32_t>(p[3]) << 16 | static_cast<uint32_t>(p[4]) << 24;
  if (len > max_) {
    failed_ = true;
    return std::nullopt;
  }
  if (buffer_.size() - pos_ - 5 < len) return std::nullopt;
  RawFrame f{p[0], buffer_.substr(pos_ + 5, len)};
  pos_ += 5 + len;
  if (pos_ > 65536 && pos_ * 2 > buffer_.size()) {  // keep the buffer from growing without end
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  return f;
}

}  // namespace pontiq::core
