// The same-size conversion against libswscale's BT.709 video-range output (accurate rounding):
// every sample within one code value. Flat pictures for the chroma, whose 2×2 means do not depend
// on the resampling filter; a noisy picture for the luma, which is per pixel; the pairs of a
// picture of blocks for which pixels each pair takes.
#include "platform/video/nv12_conversion.h"

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace platform::video {
namespace {

struct Picture {
  std::vector<uint8_t> y, cbcr;
};

Picture ours(const std::vector<uint8_t>& bgrx, int w, int h) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Strides wider than the rows, as pooled buffers have.
  const size_t yStride = static_cast<size_t>(w) + 7, cStride = 2 * static_cast<size_t>(cw) + 5;
  std::vector<uint8_t> y(yStride * h, 0xEE), c(cStride * ch, 0xEE);
  convertBGRXToNV12(bgrx.data(), static_cast<size_t>(w) * 4, w, h, y.data(), yStride, c.data(), cStride);
  Picture out;
  for (int r = 0; r < h; ++r) out.y.insert(out.y.end(), y.begin() + r * yStride, y.begin() + r * yStride + w);
  for (int r = 0; r < ch; ++r)
    out.cbcr.insert(out.cbcr.end(), c.begin() + r * cStride, c.begin() + r * cStride + 2 * cw);
  return out;
}

Picture swscale(const std::vector<uint8_t>& bgrx, int w, int h) {
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_NV12, SWS_BILINEAR | SWS_ACCURATE_RND,
                                   nullptr, nullptr, nullptr);
  EXPECT_NE(sws, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // libswscale reads and writes whole vectors past short rows: every buffer padded generously.
  const int srcStride = (w * 4 + 63) / 64 * 64 + 64, yStride = (w + 63) / 64 * 64 + 64;
  std::vector<uint8_t> source(static_cast<size_t>(srcStride) * (h + 4));
  for (int r = 0; r < h; ++r) std::copy_n(bgrx.begin() + r * w * 4, w * 4, source.begin() + r * srcStride);
  std::vector<uint8_t> y(static_cast<size_t>(yStride) * (h + 4)), c(static_cast<size_t>(yStride) * (ch + 4));
  const uint8_t* src[4] = {source.data(), nullptr, nullptr, nullptr};
  const int srcStrides[4] = {srcStride, 0, 0, 0};
  uint8_t* dst[4] = {y.data(), c.data(), nullptr, nullptr};
  const int dstStrides[4] = {yStride, yStride, 0, 0};
  sws_scale(sws, src, srcStrides, 0, h, dst, dstStrides);
  Picture out;
  for (int r = 0; r < h; ++r) out.y.insert(out.y.end(), y.begin() + r * yStride, y.begin() + r * yStride + w);
  for (int r = 0; r < ch; ++r) out.cbcr.insert(out.cbcr.end(), c.begin() + r * yStride, c.begin() + r * yStride + 2 * cw);
  sws_freeContext(sws);
  return out;
}

// libswscale's own edge pairs of an odd size mix in what lies past the picture: a colour's
// reference is an even block of it.
Picture flatReference(uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> bgrx;
  for (int i = 0; i < 4; ++i) bgrx.insert(bgrx.end(), {b, g, r, 0});
  return swscale(bgrx, 2, 2);
}

void expectWithinOne(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, const char* plane) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_LE(std::abs(got[i] - want[i]), 1) << plane << " sample " << i << ": " << int{got[i]} << " vs "
                                             << int{want[i]};
  }
}

TEST(NV12Conversion, FlatColoursMatchLibswscaleWithinOneCodeValue) {
  struct Colour {
    uint8_t r, g, b;
  };
  const Colour kColours[] = {
      {0, 0, 0},     {255, 255, 255}, {128, 128, 128}, {16, 16, 16},    {235, 235, 235}, {255, 0, 0},
      {0, 255, 0},   {0, 0, 255},     {255, 255, 0},   {0, 255, 255},   {255, 0, 255},   {200, 30, 90},
      {12, 140, 77}, {250, 249, 3},   {1, 2, 254},     {90, 90, 91},
  };
  const std::pair<int, int> kSizes[] = {{1, 1}, {2, 2}, {3, 3}, {5, 2}, {2, 5}, {33, 17}, {64, 4}, {71, 9}};
  for (const auto& [w, h] : kSizes) {
    for (const auto& c : kColours) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h << " rgb " << int{c.r} << "," << int{c.g} << "," << int{c.b});
      std::vector<uint8_t> bgrx;
      for (int i = 0; i < w * h; ++i) bgrx.insert(bgrx.end(), {c.b, c.g, c.r, 0});
      const Picture got = ours(bgrx, w, h);
      const Picture block = flatReference(c.r, c.g, c.b);
      expectWithinOne(got.y, std::vector<uint8_t>(got.y.size(), block.y[0]), "Y");
      std::vector<uint8_t> pairs;
      for (size_t i = 0; i < got.cbcr.size() / 2; ++i) pairs.insert(pairs.end(), {block.cbcr[0], block.cbcr[1]});
      expectWithinOne(got.cbcr, pairs, "CbCr");
    }
  }
}

TEST(NV12Conversion, LumaOfNoiseMatchesLibswscaleWithinOneCodeValue) {
  for (const auto& [w, h] : {std::pair{1920, 8}, std::pair{37, 11}, std::pair{7, 1}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    std::mt19937 rng(static_cast<unsigned>(w * h));
    std::vector<uint8_t> bgrx(static_cast<size_t>(w) * h * 4);
    for (auto& b : bgrx) b = static_cast<uint8_t>(rng());
    expectWithinOne(ours(bgrx, w, h).y, swscale(bgrx, w, h).y, "Y");
  }
}

// A 2×2 block's chroma is its mean, whatever lies around it; an odd last column and row use theirs.
TEST(NV12Conversion, EachChromaPairIsTheMeanOfItsOwnBlock) {
  const int w = 5, h = 3;
  std::vector<uint8_t> bgrx;
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const bool blue = x / 2 == 1 || r == 2;  // the middle block, and the last row, blue; the rest red
      bgrx.insert(bgrx.end(), {static_cast<uint8_t>(blue ? 255 : 0), 0, static_cast<uint8_t>(blue ? 0 : 255), 0});
    }
  const Picture red = flatReference(255, 0, 0);
  const Picture blue = flatReference(0, 0, 255);
  const Picture got = ours(bgrx, w, h);
  ASSERT_EQ(got.cbcr.size(), 12u);
  const std::vector<uint8_t> want = {red.cbcr[0],  red.cbcr[1],  blue.cbcr[0], blue.cbcr[1], red.cbcr[0],  red.cbcr[1],
                                     blue.cbcr[0], blue.cbcr[1], blue.cbcr[0], blue.cbcr[1], blue.cbcr[0], blue.cbcr[1]};
  expectWithinOne(got.cbcr, want, "CbCr");
}

// The AVX2 rows and the portable ones agree bit for bit: noise and every width around the vector
// steps (32 pixels of luma, 16 pairs of chroma), odd heights included.
TEST(NV12Conversion, VectorRowsMatchThePortableOnes) {
  for (int w : {1, 15, 31, 32, 33, 47, 63, 64, 65, 95, 97, 1920, 1921}) {
    const int h = w % 2 == 0 ? 4 : 3;
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    std::mt19937 rng(static_cast<unsigned>(w));
    std::vector<uint8_t> bgrx(static_cast<size_t>(w) * h * 4);
    for (auto& b : bgrx) b = static_cast<uint8_t>(rng());
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> y1(static_cast<size_t>(w) * h), y2(y1.size()), c1(2 * static_cast<size_t>(cw) * ch),
        c2(c1.size());
    convertBGRXToNV12(bgrx.data(), static_cast<size_t>(w) * 4, w, h, y1.data(), w, c1.data(), 2 * cw);
    detail::convertBGRXToNV12Portable(bgrx.data(), static_cast<size_t>(w) * 4, w, h, y2.data(), w, c2.data(),
                                      2 * cw);
    EXPECT_EQ(y1, y2);
    EXPECT_EQ(c1, c2);
  }
}

}  // namespace
}  // namespace platform::video
