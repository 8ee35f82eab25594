#include "platform/media/half_float.h"

#include <array>
#include <cmath>
#include <cstring>
#include <memory>

namespace platform::media {

namespace {

float halfToFloat(uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  float magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(static_cast<float>(mantissa), -24);  // subnormal
  } else if (exponent == 31) {
    magnitude = mantissa != 0 ? NAN : INFINITY;
  } else {
    magnitude = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
  }
  return (h & 0x8000) ? -magnitude : magnitude;
}

uint16_t computeUnorm16(uint16_t h) {
  const float f = halfToFloat(h);
  if (!(f > 0.0f)) return 0;  // also NaN
  if (f >= 1.0f) return 65535;
  return static_cast<uint16_t>(std::lround(static_cast<double>(f) * 65535.0));
}

// Every half float has its answer in a table: a lookup per component beats the arithmetic.
const std::array<uint16_t, 65536>& table() {
  static const auto* t = [] {
    auto* a = new std::array<uint16_t, 65536>;
    for (uint32_t h = 0; h < 65536; ++h) (*a)[h] = computeUnorm16(static_cast<uint16_t>(h));
    return a;
  }();
  return *t;
}

}  // namespace

uint16_t halfToUnorm16(uint16_t halfBits) {
  return table()[halfBits];
}

void convertRGhAToRGBA64(const video::PixelBuffer& src, uint8_t* dst, size_t dstBytesPerRow) {
  const auto& t = table();
  const size_t components = static_cast<size_t>(src.width()) * 4;
  for (int y = 0; y < src.height(); ++y) {
    const uint8_t* in = src.row(0, y).data();
    uint8_t* out = dst + dstBytesPerRow * static_cast<size_t>(y);
    for (size_t i = 0; i < components; ++i) {
      const uint16_t h = static_cast<uint16_t>(in[2 * i] | (in[2 * i + 1] << 8));
      const uint16_t v = t[h];
      out[2 * i] = static_cast<uint8_t>(v);
      out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
  }
}

}  // namespace platform::media
