#include "platform/media/testing/pattern_pictures.h"

namespace platform::media::testing {

namespace {

void put16(std::span<uint8_t> row, size_t index, uint16_t v) {
  row[2 * index] = static_cast<uint8_t>(v);
  row[2 * index + 1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

std::shared_ptr<video::PixelBuffer> patternPicture(video::PixelFormat format, int width, int height, int frame) {
  auto b = video::PixelBuffer::make(format, width, height);
  if (!b) return b;
  auto level = [&](int x, int y, int channel) {  // 0…255
    return ((x + y + 4 * frame) * (channel + 1)) & 0xFF;
  };
  for (int y = 0; y < height; ++y) {
    auto row = b->row(0, y);
    for (int x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(x);
      switch (format) {
        case video::PixelFormat::kBGRA:
          for (int c = 0; c < 3; ++c) row[4 * i + static_cast<size_t>(c)] = static_cast<uint8_t>(level(x, y, c));
          row[4 * i + 3] = 0xFF;
          break;
        case video::PixelFormat::kRGhA:
          // Halves between 0 and 1: 0x3C00 is one; 0x2C00…0x3BFF cover 1/16 to just below one.
          for (int c = 0; c < 3; ++c) put16(row, 4 * i + static_cast<size_t>(c), static_cast<uint16_t>(0x2C00 + level(x, y, c) * 16));
          put16(row, 4 * i + 3, 0x3C00);
          break;
        case video::PixelFormat::k420v:
          row[i] = static_cast<uint8_t>(16 + level(x, y, 0) * 219 / 255);
          break;
        case video::PixelFormat::kx420:
          put16(row, i, static_cast<uint16_t>((64 + level(x, y, 0) * 876 / 255) << 6));
          break;
      }
    }
  }
  if (b->planeCount() == 2) {
    for (int y = 0; y < b->plane(1).height; ++y) {
      auto row = b->row(1, y);
      for (int x = 0; x < b->plane(1).width; ++x) {
        const size_t i = static_cast<size_t>(x);
        const int cb = 64 + level(x, y, 1) * 896 / 255, cr = 64 + level(x, y, 2) * 896 / 255;  // 10-bit
        if (format == video::PixelFormat::kx420) {
          put16(row, 2 * i, static_cast<uint16_t>(cb << 6));
          put16(row, 2 * i + 1, static_cast<uint16_t>(cr << 6));
        } else {
          row[2 * i] = static_cast<uint8_t>(cb >> 2);
          row[2 * i + 1] = static_cast<uint8_t>(cr >> 2);
        }
      }
    }
  }
  return b;
}

}  // namespace platform::media::testing
