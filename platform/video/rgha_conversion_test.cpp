// BGRX rows to 'RGhA': every byte value against the compiler's own float → half conversion of k / 255, and
// the vector rows against the table at every width around their step (four pixels).
#include "platform/video/rgha_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace platform::video {
namespace {

uint16_t halfBits(float f) {
  const auto h = static_cast<_Float16>(f);
  uint16_t bits;
  std::memcpy(&bits, &h, sizeof bits);
  return bits;
}

std::vector<uint16_t> converted(const std::vector<uint8_t>& bgrx, bool portable) {
  const int width = static_cast<int>(bgrx.size() / 4);
  std::vector<uint16_t> out(4 * static_cast<size_t>(width) + 4, 0xEEEE);  // one pixel past the row
  auto* bytes = reinterpret_cast<uint8_t*>(out.data());
  if (portable) {
    detail::convertBGRXRowToRGhAPortable(bgrx.data(), width, bytes);
  } else {
    convertBGRXRowToRGhA(bgrx.data(), width, bytes);
  }
  return out;
}

TEST(RGhAConversion, EveryByteBecomesTheNearestHalfOfItsShareOf255) {
  std::vector<uint8_t> bgrx;
  for (int k = 0; k < 256; ++k) {
    bgrx.insert(bgrx.end(),
                {static_cast<uint8_t>(k), static_cast<uint8_t>(255 - k), static_cast<uint8_t>(k ^ 0x5a), 7});
  }
  for (const bool portable : {false, true}) {
    SCOPED_TRACE(portable ? "portable" : "dispatched");
    const auto out = converted(bgrx, portable);
    for (int k = 0; k < 256; ++k) {
      const size_t at = 4 * static_cast<size_t>(k);
      ASSERT_EQ(out[at], halfBits(static_cast<float>(k ^ 0x5a) / 255.0f)) << "red of " << k;
      ASSERT_EQ(out[at + 1], halfBits(static_cast<float>(255 - k) / 255.0f)) << "green of " << k;
      ASSERT_EQ(out[at + 2], halfBits(static_cast<float>(k) / 255.0f)) << "blue of " << k;
      ASSERT_EQ(out[at + 3], 0x3C00) << "alpha of " << k;
    }
    EXPECT_EQ(out[4 * 256], 0xEEEE) << "nothing written past the row";
  }
}

TEST(RGhAConversion, VectorRowsMatchTheTableAtEveryWidth) {
  for (int w : {1, 2, 3, 4, 5, 7, 8, 9, 1919, 1920, 1921}) {
    SCOPED_TRACE(w);
    std::mt19937 rng(static_cast<unsigned>(w));
    std::vector<uint8_t> bgrx(4 * static_cast<size_t>(w));
    for (auto& b : bgrx) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(converted(bgrx, false), converted(bgrx, true));
  }
}

}  // namespace
}  // namespace platform::video
