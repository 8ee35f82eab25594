#pragma once
// A generated moving picture for takes that need no screen: a horizontal colour ramp (red rising,
// blue falling over a mid green) with a white vertical bar 48 pixels wide that moves 37 pixels to
// the right per frame and wraps around. Each frame is two block copies per row from rows built once.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/video/pixel_buffer.h"
#include "screen/capture/screen_source_config.h"
#include "screen/capture/take_model.h"

namespace tal::screen {

class SyntheticPattern {
 public:
  struct PatternError {
    enum class Kind { unsupportedFormat, poolCreation };
    Kind kind = Kind::unsupportedFormat;
    CapturePixelFormat format = CapturePixelFormat::bgra8;  // for unsupportedFormat
    int32_t status = 0;                                     // for poolCreation

    // "synthetic pattern does not generate <raw value>" or "CVPixelBufferPoolCreate failed (<status>)"
    std::string text() const;
    bool operator==(const PatternError&) const = default;
  };

  // The pool's status for a size it cannot make buffers of (an invalid argument).
  static constexpr int32_t kInvalidSizeStatus = -6661;

  static std::expected<std::unique_ptr<SyntheticPattern>, PatternError> make(PixelSize size, CapturePixelFormat format);

  // The next frame; null when the pool gives no buffer (the frame count then does not move).
  std::shared_ptr<platform::video::PixelBuffer> next();
  PixelSize size() const { return size_; }
  int64_t framesMade() const { return frame_; }

  // The IEEE 754 binary16 bits of a binary32 value: round to nearest, ties to even, sign kept.
  static uint16_t halfBits(float value);

  static constexpr int kBarWidth = 48;
  static constexpr int kBarStep = 37;

 private:
  SyntheticPattern(PixelSize size, std::shared_ptr<platform::video::PixelBufferPool> pool, int bytesPerPixel)
      : size_(size), pool_(std::move(pool)), bytesPerPixel_(bytesPerPixel) {}

  PixelSize size_;
  std::shared_ptr<platform::video::PixelBufferPool> pool_;
  int bytesPerPixel_;
  int64_t frame_ = 0;
  std::vector<uint8_t> gradientRow_;
  std::vector<uint8_t> barRow_;
};

}  // namespace tal::screen
