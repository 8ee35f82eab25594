#include "screen/capture/synthetic_pattern.h"

#include <algorithm>
#include <cstring>

namespace tal::screen {

using platform::video::PixelFormat;

std::string SyntheticPattern::PatternError::text() const {
  switch (kind) {
    case Kind::unsupportedFormat:
      return "synthetic pattern does not generate " + std::string(rawValue(format));
    case Kind::poolCreation:
      return "CVPixelBufferPoolCreate failed (" + std::to_string(status) + ")";
  }
  return {};
}

uint16_t SyntheticPattern::halfBits(float value) {
  uint32_t x;
  std::memcpy(&x, &value, sizeof x);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000);
  const uint32_t magnitude = x & 0x7FFFFFFF;
  if (magnitude > 0x7F800000) return sign | 0x7E00;  // NaN stays NaN
  // 65520 and above round past the largest half float (65504); infinity too.
  if (magnitude >= 0x477FF000) return sign | 0x7C00;
  auto roundedShift = [](uint32_t mantissa, int shift) {
    uint32_t h = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1), halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (h & 1))) ++h;  // a carry moves into the exponent as it should
    return h;
  };
  if (magnitude >= 0x38800000) {  // 2^-14 and up: a normal half float
    const uint32_t exponent = (magnitude >> 23) - 127 + 15;
    return static_cast<uint16_t>(sign | roundedShift((exponent << 23 | (magnitude & 0x7FFFFF)), 13));
  }
  if (magnitude <= 0x33000000) return sign;  // 2^-25 or less: zero
  // A subnormal half float counts units of 2^-24.
  const int exponent = static_cast<int>(magnitude >> 23);
  return static_cast<uint16_t>(sign | roundedShift((magnitude & 0x7FFFFF) | 0x800000, 126 - exponent));
}

std::expected<std::unique_ptr<SyntheticPattern>, SyntheticPattern::PatternError> SyntheticPattern::make(
    PixelSize size, CapturePixelFormat format) {
  if (format == CapturePixelFormat::ycbcr10) return std::unexpected(PatternError{PatternError::Kind::unsupportedFormat, format, 0});
  const bool half = format == CapturePixelFormat::rgbaHalf;
  const int bytesPerPixel = half ? 8 : 4;
  std::shared_ptr<platform::video::PixelBufferPool> pool;
  if (size.width > 0 && size.height > 0 && size.width <= INT32_MAX && size.height <= INT32_MAX) {
    pool = platform::video::PixelBufferPool::make(half ? PixelFormat::kRGhA : PixelFormat::kBGRA,
                                                  static_cast<int>(size.width), static_cast<int>(size.height));
  }
  if (!pool) return std::unexpected(PatternError{PatternError::Kind::poolCreation, format, kInvalidSizeStatus});

  std::unique_ptr<SyntheticPattern> p(new SyntheticPattern(size, std::move(pool), bytesPerPixel));
  const int64_t width = size.width;
  auto putHalf = [](std::vector<uint8_t>& row, float v) {
    const uint16_t h = halfBits(v);
    row.push_back(static_cast<uint8_t>(h));
    row.push_back(static_cast<uint8_t>(h >> 8));
  };
  p->gradientRow_.reserve(static_cast<size_t>(width * bytesPerPixel));
  for (int64_t i = 0; i < width; ++i) {
    if (half) {
      const float t = static_cast<float>(i) / static_cast<float>(std::max<int64_t>(1, width - 1));
      putHalf(p->gradientRow_, t);
      putHalf(p->gradientRow_, 0.5f);
      putHalf(p->gradientRow_, 1.0f - t);
      putHalf(p->gradientRow_, 1.0f);
    } else {
      const auto v = static_cast<uint8_t>(255 * i / std::max<int64_t>(1, width - 1));
      p->gradientRow_.insert(p->gradientRow_.end(), {static_cast<uint8_t>(255 - v), 128, v, 255});
    }
  }
  for (int i = 0; i < kBarWidth; ++i) {
    if (half) {
      for (int c = 0; c < 4; ++c) putHalf(p->barRow_, 1.0f);
    } else {
      p->barRow_.insert(p->barRow_.end(), {255, 255, 255, 255});
    }
  }
  return p;
}

std::shared_ptr<platform::video::PixelBuffer> SyntheticPattern::next() {
  auto buffer = pool_->create();
  if (!buffer) return nullptr;
  const int64_t width = size_.width;
  const int64_t modulus = std::max<int64_t>(1, width - kBarWidth);
  const int64_t x = (frame_ % modulus) * kBarStep % modulus;
  // A picture narrower than the bar gets the bar cut to its width: nothing is written past a row.
  const size_t barBytes = static_cast<size_t>(std::min<int64_t>(kBarWidth, width - x) * bytesPerPixel_);
  for (int r = 0; r < buffer->height(); ++r) {
    uint8_t* row = buffer->row(0, r).data();
    std::memcpy(row, gradientRow_.data(), gradientRow_.size());
    std::memcpy(row + x * bytesPerPixel_, barRow_.data(), barBytes);
  }
  ++frame_;
  return buffer;
}

}  // namespace tal::screen
