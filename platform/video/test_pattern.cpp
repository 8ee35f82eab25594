#include "platform/video/test_pattern.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace platform::video {

namespace {

struct Yuv {
  uint8_t y, cb, cr;
};

// 75% colour bars in BT.709 video range: white, yellow, cyan, green, magenta, red, blue, black.
constexpr std::array<Yuv, 8> kBars{{{180, 128, 128},
                                    {168, 44, 136},
                                    {145, 147, 44},
                                    {133, 63, 52},
                                    {63, 193, 204},
                                    {51, 109, 212},
                                    {28, 212, 120},
                                    {16, 128, 128}}};

}  // namespace

void paintTestPattern(PixelBuffer& buffer, int frameIndex) {
  const int w = buffer.width();
  const int h = buffer.height();
  const int block = std::max(2, h / 8) & ~1;
  const int bx = (frameIndex * 16) % std::max(2, w - block) & ~1;
  const int by = (h - block) / 2 & ~1;
  for (int y = 0; y < h; ++y) {
    auto row = buffer.row(0, y);
    for (int x = 0; x < w; ++x) {
      bool inBlock = x >= bx && x < bx + block && y >= by && y < by + block;
      row[static_cast<size_t>(x)] =
          inBlock ? static_cast<uint8_t>(16 + (frameIndex * 7) % 219) : kBars[static_cast<size_t>(x * 8 / w)].y;
    }
  }
  for (int y = 0; y < h / 2; ++y) {
    auto row = buffer.row(1, y);
    for (int x = 0; x < w / 2; ++x) {
      bool inBlock = 2 * x >= bx && 2 * x < bx + block && 2 * y >= by && 2 * y < by + block;
      const Yuv& c = kBars[static_cast<size_t>(2 * x * 8 / w)];
      row[static_cast<size_t>(2 * x)] = inBlock ? 128 : c.cb;
      row[static_cast<size_t>(2 * x + 1)] = inBlock ? 128 : c.cr;
    }
  }
}

std::shared_ptr<PixelBuffer> makeTestPattern(int width, int height, int frameIndex) {
  auto buffer = PixelBuffer::make(PixelFormat::k420v, width, height);
  if (buffer) paintTestPattern(*buffer, frameIndex);
  return buffer;
}

}  // namespace platform::video
