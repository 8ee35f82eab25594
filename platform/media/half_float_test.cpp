#include "platform/media/half_float.h"

#include <gtest/gtest.h>

namespace platform::media {
namespace {

TEST(HalfFloatTest, ClampsAndScalesToSixteenBits) {
  struct Case {
    uint16_t half;
    uint16_t unorm;
    const char* what;
  };
  const Case cases[] = {
      {0x0000, 0, "zero"},
      {0x8000, 0, "negative zero"},
      {0x3C00, 65535, "one"},
      {0x3800, 32768, "one half rounds up"},
      {0x3BFF, 65503, "largest below one"},
      {0x3400, 16384, "one quarter"},
      {0x2E66, 6552, "0.1 as a half"},
      {0x0001, 0, "smallest subnormal"},
      {0x03FF, 4, "largest subnormal"},
      {0x0400, 4, "smallest normal"},
      {0xBC00, 0, "minus one"},
      {0x4000, 65535, "two"},
      {0x7BFF, 65535, "largest finite"},
      {0x7C00, 65535, "infinity"},
      {0xFC00, 0, "minus infinity"},
      {0x7E00, 0, "NaN"},
      {0xFE00, 0, "negative NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(halfToUnorm16(c.half), c.unorm);
  }
}

TEST(HalfFloatTest, ConvertsEveryComponentOfEveryRow) {
  // An odd width and padded rows: the conversion must follow the source stride, not the width.
  auto b = video::PixelBuffer::make(video::PixelFormat::kRGhA, 3, 2);
  ASSERT_NE(b, nullptr);
  const uint16_t halves[] = {0x3C00, 0x3800, 0x0000, 0xBC00, 0x7E00, 0x3400};
  for (int y = 0; y < 2; ++y) {
    auto row = b->row(0, y);
    for (size_t i = 0; i < row.size() / 2; ++i) {
      const uint16_t h = halves[(i + static_cast<size_t>(y)) % 6];
      row[2 * i] = static_cast<uint8_t>(h);
      row[2 * i + 1] = static_cast<uint8_t>(h >> 8);
    }
  }
  constexpr size_t kStride = 3 * 8 + 8;  // the destination has padding of its own
  std::vector<uint8_t> out(kStride * 2, 0xEE);
  convertRGhAToRGBA64(*b, out.data(), kStride);
  for (int y = 0; y < 2; ++y) {
    for (size_t i = 0; i < 12; ++i) {
      const size_t at = kStride * static_cast<size_t>(y) + 2 * i;
      const uint16_t got = static_cast<uint16_t>(out[at] | (out[at + 1] << 8));
      EXPECT_EQ(got, halfToUnorm16(halves[(i + static_cast<size_t>(y)) % 6])) << y << "," << i;
    }
    EXPECT_EQ(out[kStride * static_cast<size_t>(y) + 24], 0xEE) << "padding left alone";
  }
}

}  // namespace
}  // namespace platform::media
