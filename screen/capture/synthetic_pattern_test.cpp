#include "screen/capture/synthetic_pattern.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tal::screen {
namespace {

TEST(SyntheticPatternTest, HalfBitsRoundsToNearestEven) {
  struct Case {
    float value;
    uint16_t bits;
  };
  const Case cases[] = {
      {1.0f, 0x3C00},          {0.5f, 0x3800},          {100000.0f, 0x7C00},   {-0.0f, 0x8000},
      {65504.0f, 0x7BFF},      {65519.0f, 0x7BFF},      {65520.0f, 0x7C00},    {-65520.0f, 0xFC00},
      {0.1f, 0x2E66},          {-2.0f, 0xC000},         {1.00048828125f, 0x3C00} /* tie, even */,
      {1.00146484375f, 0x3C02} /* tie, odd rounds up */, {0x1p-14f, 0x0400} /* smallest normal */,
      {0x1p-24f, 0x0001} /* smallest subnormal */,      {0x1p-25f, 0x0000} /* tie to zero */,
      {0x1.8p-25f, 0x0001},    {0x3p-25f, 0x0002} /* subnormal tie, odd rounds up */,
      {-0x1p-26f, 0x8000},     {INFINITY, 0x7C00},      {-INFINITY, 0xFC00},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SyntheticPattern::halfBits(c.value), c.bits) << c.value;
  }
}

// Where the bar starts in row 0 of a 'BGRA' frame: the first column with green 255 (the ramp's
// green is 128); -1 without one.
int barStart(const platform::video::PixelBuffer& b) {
  auto row = b.row(0, 0);
  for (int x = 0; x < b.width(); ++x) {
    if (row[static_cast<size_t>(x) * 4 + 1] == 255) return x;
  }
  return -1;
}

int whiteColumns(const platform::video::PixelBuffer& b) {
  auto row = b.row(0, 0);
  int n = 0;
  for (int x = 0; x < b.width(); ++x) n += row[static_cast<size_t>(x) * 4 + 1] == 255;
  return n;
}

TEST(SyntheticPatternTest, BarMovesAndWrapsWithinThePicture) {
  struct Case {
    int width;
    std::vector<std::pair<int, int>> frameAndColumn;
    int white;  // columns of the bar
  };
  const Case cases[] = {
      {1920, {{0, 0}, {1, 37}, {2, 74}, {50, 1850}, {51, 15}}, 48},
      {1, {{0, 0}, {1, 0}, {7, 0}}, 1},
      {20, {{0, 0}, {3, 0}}, 20},  // narrower than the bar: cut to the picture
      {48, {{0, 0}, {5, 0}}, 48},
      {49, {{0, 0}, {1, 0}, {2, 0}}, 48},
      {100, {{0, 0}, {1, 37}, {2, 22}}, 48},  // (2 × 37) mod 52
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    auto pattern = SyntheticPattern::make(PixelSize{c.width, 3}, CapturePixelFormat::bgra8);
    ASSERT_TRUE(pattern.has_value());
    int made = 0;
    for (const auto& [frame, column] : c.frameAndColumn) {
      std::shared_ptr<platform::video::PixelBuffer> b;
      while (made <= frame) {
        b = (*pattern)->next();
        ASSERT_NE(b, nullptr);
        ++made;
      }
      EXPECT_EQ(barStart(*b), column) << "frame " << frame;
      EXPECT_EQ(whiteColumns(*b), c.white) << "frame " << frame;
      for (int r = 1; r < 3; ++r) EXPECT_TRUE(std::ranges::equal(b->row(0, r), b->row(0, 0)));
    }
    EXPECT_EQ((*pattern)->framesMade(), made);
  }
}

TEST(SyntheticPatternTest, RampPixelsOfBothFormats) {
  auto bgra = SyntheticPattern::make(PixelSize{256, 2}, CapturePixelFormat::bgra8);
  ASSERT_TRUE(bgra.has_value());
  auto b = (*bgra)->next();  // the bar covers columns 0…47
  auto row = b->row(0, 1);
  auto pixel = [&](auto r, int x) { return std::vector<uint8_t>(r.begin() + x * 4, r.begin() + x * 4 + 4); };
  EXPECT_EQ(pixel(row, 255), (std::vector<uint8_t>{0, 128, 255, 255}));
  EXPECT_EQ(pixel(row, 100), (std::vector<uint8_t>{155, 128, 100, 255}));  // v = 255 × 100 ÷ 255
  EXPECT_EQ(pixel(row, 0), (std::vector<uint8_t>{255, 255, 255, 255}));
  b = (*bgra)->next();  // the bar moves to 37
  EXPECT_EQ(pixel(b->row(0, 0), 0), (std::vector<uint8_t>{255, 128, 0, 255}));

  auto half = SyntheticPattern::make(PixelSize{5, 1}, CapturePixelFormat::rgbaHalf);
  ASSERT_TRUE(half.has_value());
  auto h = (*half)->next();
  EXPECT_EQ(h->format(), platform::video::PixelFormat::kRGhA);
  auto components = [&](int x) {
    std::vector<uint16_t> v;
    auto r = h->row(0, 0);
    for (int c = 0; c < 4; ++c) {
      const size_t at = static_cast<size_t>(x * 8 + c * 2);
      v.push_back(static_cast<uint16_t>(r[at] | (r[at + 1] << 8)));
    }
    return v;
  };
  // Five columns are narrower than the bar: the whole row is white in every channel.
  EXPECT_EQ(components(4), (std::vector<uint16_t>{0x3C00, 0x3C00, 0x3C00, 0x3C00}));

  auto wide = SyntheticPattern::make(PixelSize{101, 1}, CapturePixelFormat::rgbaHalf);
  ASSERT_TRUE(wide.has_value());
  h = (*wide)->next();
  EXPECT_EQ(components(100), (std::vector<uint16_t>{0x3C00, 0x3800, 0x0000, 0x3C00}));  // t = 1
  EXPECT_EQ(components(75), (std::vector<uint16_t>{SyntheticPattern::halfBits(0.75f), 0x3800,
                                                   SyntheticPattern::halfBits(0.25f), 0x3C00}));
}

TEST(SyntheticPatternTest, RefusedFormatsAndSizes) {
  auto x420 = SyntheticPattern::make(PixelSize{640, 480}, CapturePixelFormat::ycbcr10);
  ASSERT_FALSE(x420.has_value());
  EXPECT_EQ(x420.error().text(), "synthetic pattern does not generate x420");
  for (const PixelSize size : {PixelSize{0, 480}, PixelSize{640, -1}, PixelSize{int64_t{1} << 40, 2}}) {
    auto p = SyntheticPattern::make(size, CapturePixelFormat::bgra8);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().text(), "CVPixelBufferPoolCreate failed (-6661)");
  }
}

}  // namespace
}  // namespace tal::screen
