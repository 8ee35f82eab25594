// The conversions to planar 4:2:0: 'RGhA' made from 8-bit pictures (as the capture makes it) against
// libswscale's BT.709 video-range output from those 8-bit pictures, every sample within one code value;
// the vector rows against the portable ones, bit for bit; the half floats that are no colour; the 8-bit
// planar form of the NV12 rows; the bi-planar formats split into planes.
//
// libswscale's own 16-bit RGB input, which the movie writer used to hand it, is no reference: its
// 10-bit output runs 0.35 % hot there (white at 943, above the video range's 940).
#include "platform/video/planar_conversion.h"

#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "platform/video/nv12_conversion.h"

namespace platform::video {
namespace {

// Planar without padding, in 16-bit samples (8-bit ones widened).
struct Planar {
  std::vector<int> y, cb, cr;
};

uint16_t halfOf(float f) {
  const auto h = static_cast<_Float16>(f);
  uint16_t bits;
  std::memcpy(&bits, &h, sizeof bits);
  return bits;
}

// Pictures of R, G, B, A half floats, four to a pixel.
using Halves = std::vector<uint16_t>;

// 8-bit B, G, R, unused pixels, and the same as half floats of k / 255.
struct Source {
  std::vector<uint8_t> bgrx;
  Halves rgha;
};

Source fromBGRX(std::vector<uint8_t> bgrx) {
  Source p{std::move(bgrx), {}};
  const auto unit = [](uint8_t k) { return halfOf(static_cast<float>(k) / 255.0f); };
  for (size_t i = 0; i < p.bgrx.size(); i += 4) {
    p.rgha.insert(p.rgha.end(), {unit(p.bgrx[i + 2]), unit(p.bgrx[i + 1]), unit(p.bgrx[i]), halfOf(1)});
  }
  return p;
}

Source flat(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> bgrx;
  for (int i = 0; i < w * h; ++i) bgrx.insert(bgrx.end(), {b, g, r, 0});
  return fromBGRX(std::move(bgrx));
}

Source noise(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bgrx(static_cast<size_t>(w) * h * 4);
  for (auto& b : bgrx) b = static_cast<uint8_t>(rng());
  return fromBGRX(std::move(bgrx));
}

using Converter = void (*)(const uint8_t*, size_t, int, int, const PlanarYCbCr&);

void convertWithDispatch(const uint8_t* p, size_t stride, int w, int h, const PlanarYCbCr& out) {
  convertRGhAToYUV420P10(p, stride, w, h, out);
}

// Through a source stride wider than its rows and destination strides wider than theirs, as pooled
// buffers and encoder frames have; the padding must stay untouched.
Planar ours10(const Halves& rgha, int w, int h, Converter convert = convertWithDispatch) {
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const size_t srcStride = static_cast<size_t>(w) * 8 + 24;
  std::vector<uint8_t> src(srcStride * h);
  for (int r = 0; r < h; ++r)
    std::memcpy(&src[r * srcStride], &rgha[static_cast<size_t>(r) * w * 4], static_cast<size_t>(w) * 8);
  const size_t yStride = 2 * static_cast<size_t>(w) + 6, cStride = 2 * static_cast<size_t>(cw) + 10;
  std::vector<uint8_t> y(yStride * h, 0xEE), cb(cStride * ch, 0xEE), cr(cStride * ch, 0xEE);
  convert(src.data(), srcStride, w, h, {y.data(), yStride, cb.data(), cStride, cr.data(), cStride});
  Planar out;
  const auto take = [](const std::vector<uint8_t>& plane, size_t stride, int cols, int rows, std::vector<int>& to) {
    for (int r = 0; r < rows; ++r) {
      for (int x = 0; x < cols; ++x) {
        uint16_t v;
        std::memcpy(&v, &plane[r * stride + 2 * x], 2);
        to.push_back(v);
      }
      for (size_t pad = 2 * static_cast<size_t>(cols); pad < stride; ++pad) EXPECT_EQ(plane[r * stride + pad], 0xEE);
    }
  };
  take(y, yStride, w, h, out.y);
  take(cb, cStride, cw, ch, out.cb);
  take(cr, cStride, cw, ch, out.cr);
  return out;
}

// The reference: libswscale from the 8-bit picture as the movie writer set it up (BT.709, full-range RGB
// in, video range out).
Planar swscale10(const std::vector<uint8_t>& bgrx, int w, int h) {
  SwsContext* sws =
      sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_YUV420P10LE, SWS_BILINEAR, nullptr, nullptr, nullptr);
  EXPECT_NE(sws, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // libswscale reads and writes whole vectors past short rows: every buffer padded generously.
  const int srcStride = (w * 4 + 63) / 64 * 64 + 64, dstStride = (w * 2 + 63) / 64 * 64 + 64;
  std::vector<uint8_t> source(static_cast<size_t>(srcStride) * (h + 4));
  for (int r = 0; r < h; ++r) std::memcpy(&source[r * srcStride], &bgrx[static_cast<size_t>(r) * w * 4], w * 4);
  std::vector<uint8_t> y(static_cast<size_t>(dstStride) * (h + 4)), cb(static_cast<size_t>(dstStride) * (ch + 4)),
      cr(cb.size());
  const uint8_t* src[4] = {source.data(), nullptr, nullptr, nullptr};
  const int srcStrides[4] = {srcStride, 0, 0, 0};
  uint8_t* dst[4] = {y.data(), cb.data(), cr.data(), nullptr};
  const int dstStrides[4] = {dstStride, dstStride, dstStride, 0};
  sws_scale(sws, src, srcStrides, 0, h, dst, dstStrides);
  sws_freeContext(sws);
  Planar out;
  const auto take = [&](const std::vector<uint8_t>& plane, int cols, int rows, std::vector<int>& to) {
    for (int r = 0; r < rows; ++r) {
      for (int x = 0; x < cols; ++x) {
        uint16_t v;
        std::memcpy(&v, &plane[r * dstStride + 2 * x], 2);
        to.push_back(v);
      }
    }
  };
  take(y, w, h, out.y);
  take(cb, cw, ch, out.cb);
  take(cr, cw, ch, out.cr);
  return out;
}

void expectNear(const std::vector<int>& got, const std::vector<int>& want, const char* plane) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_LE(std::abs(got[i] - want[i]), 1) << plane << " sample " << i << ": " << got[i] << " vs " << want[i];
  }
}

// Flat pictures for the chroma, whose 2×2 means do not depend on libswscale's filter; odd sizes keep
// to an even block of the colour as the reference, since libswscale's own edge samples mix in what
// lies past the picture.
TEST(PlanarConversion, FlatRGhAColoursMatchLibswscaleWithinOneCodeValue) {
  struct Colour {
    uint8_t r, g, b;
  };
  const Colour kColours[] = {
      {0, 0, 0},     {255, 255, 255}, {128, 128, 128}, {16, 16, 16},  {235, 235, 235}, {255, 0, 0},
      {0, 255, 0},   {0, 0, 255},     {255, 255, 0},   {0, 255, 255}, {255, 0, 255},   {200, 30, 90},
      {12, 140, 77}, {250, 249, 3},   {1, 2, 254},     {90, 90, 91},
  };
  const std::pair<int, int> kSizes[] = {{1, 1}, {2, 2}, {3, 3}, {9, 2}, {2, 5}, {33, 17}, {64, 4}};
  for (const auto& c : kColours) {
    const Planar block = swscale10(flat(8, 8, c.r, c.g, c.b).bgrx, 8, 8);
    for (const auto& [w, h] : kSizes) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h << " rgb " << int{c.r} << "," << int{c.g} << "," << int{c.b});
      const Planar got = ours10(flat(w, h, c.r, c.g, c.b).rgha, w, h);
      expectNear(got.y, std::vector<int>(got.y.size(), block.y[0]), "Y");
      expectNear(got.cb, std::vector<int>(got.cb.size(), block.cb[0]), "Cb");
      expectNear(got.cr, std::vector<int>(got.cr.size(), block.cr[0]), "Cr");
    }
  }
}

TEST(PlanarConversion, RGhALumaOfNoiseMatchesLibswscaleWithinOneCodeValue) {
  for (const auto& [w, h] : {std::pair{1920, 8}, std::pair{38, 12}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const Source picture = noise(w, h, static_cast<unsigned>(w * h));
    expectNear(ours10(picture.rgha, w, h).y, swscale10(picture.bgrx, w, h).y, "Y");
  }
}

// A 2×2 block's chroma is its mean, whatever lies around it; an odd last column and row use their own.
TEST(PlanarConversion, EachRGhAChromaSampleIsTheMeanOfItsOwnBlock) {
  const int w = 5, h = 3;
  Halves picture;
  for (int r = 0; r < h; ++r) {
    for (int x = 0; x < w; ++x) {
      const bool blue = x / 2 == 1 || r == 2;  // the middle block, and the last row, blue; the rest red
      picture.insert(picture.end(), {halfOf(blue ? 0 : 1), halfOf(0), halfOf(blue ? 1 : 0), halfOf(1)});
    }
  }
  const Planar red = ours10(flat(2, 2, 255, 0, 0).rgha, 2, 2), blue = ours10(flat(2, 2, 0, 0, 255).rgha, 2, 2);
  const Planar got = ours10(picture, w, h);
  EXPECT_EQ(got.cb, (std::vector<int>{red.cb[0], blue.cb[0], red.cb[0], blue.cb[0], blue.cb[0], blue.cb[0]}));
  EXPECT_EQ(got.cr, (std::vector<int>{red.cr[0], blue.cr[0], red.cr[0], blue.cr[0], blue.cr[0], blue.cr[0]}));
}

// Half floats outside 0…1 are clamped, NaN is black; subnormals count for what they are.
TEST(PlanarConversion, RGhAValuesOutsideTheUnitAreClamped) {
  struct Case {
    uint16_t half;
    int luma;
  };
  const Case kCases[] = {
      {0x7E00, 64},   // NaN
      {0xFE00, 64},   // negative NaN
      {0x7C00, 940},  // infinity
      {0xFC00, 64},   // minus infinity
      {0xBC00, 64},   // -1
      {0x8000, 64},   // -0
      {0x4000, 940},  // 2
      {0x3C00, 940},  // 1
      {0x3BFF, 940},  // just under 1: 939.57
      {0x0001, 64},   // the smallest subnormal
      {0x3800, 502},  // 0.5: 502
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.half);
    Halves picture;
    for (int i = 0; i < 16 * 2; ++i) picture.insert(picture.end(), {c.half, c.half, c.half, c.half});
    const Planar vector = ours10(picture, 16, 2);
    const Planar portable = ours10(picture, 16, 2, detail::convertRGhAToYUV420P10Portable);
    EXPECT_EQ(vector.y, std::vector<int>(32, c.luma));
    EXPECT_EQ(vector.cb, std::vector<int>(8, 512));
    EXPECT_EQ(vector.cr, std::vector<int>(8, 512));
    EXPECT_EQ(portable.y, vector.y);
    EXPECT_EQ(portable.cb, vector.cb);
  }
}

// The vector rows and the portable ones agree bit for bit: noise, values outside the unit among it,
// and every width around the vector step (eight columns), odd heights included.
TEST(PlanarConversion, RGhAVectorRowsMatchThePortableOnes) {
  for (int w : {1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 25, 1920, 1922, 1923}) {
    for (int h : {1, 2, 3}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h);
      Halves picture = noise(w, h, static_cast<unsigned>(w + h)).rgha;
      std::mt19937 rng(static_cast<unsigned>(w));
      for (size_t i = 0; i < picture.size(); i += 7) picture[i] = static_cast<uint16_t>(rng());  // any bits
      const Planar vector = ours10(picture, w, h);
      const Planar portable = ours10(picture, w, h, detail::convertRGhAToYUV420P10Portable);
      EXPECT_EQ(vector.y, portable.y);
      EXPECT_EQ(vector.cb, portable.cb);
      EXPECT_EQ(vector.cr, portable.cr);
    }
  }
}

// Colours whose luma lies within a rounding step of a code value's edge: added up in another order, they
// come out one lower. Both rows add them up alike, in the vector columns and in the last ones.
TEST(PlanarConversion, RGhASumsAtARoundingEdgeComeOutAlikeOnBothRows) {
  struct Edge {
    uint16_t r, g, b;
    int luma;
  };
  const Edge kEdges[] = {{0x027c, 0x20ab, 0x33fc, 86}, {0x3af1, 0x2ff9, 0x22f5, 305}};
  const int w = 17, h = 2;  // columns 0–15 in the vector steps, 16 in the portable tail
  Halves picture(static_cast<size_t>(w) * h * 4, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Edge& e = kEdges[x % 2];
      const size_t at = (static_cast<size_t>(y) * w + static_cast<size_t>(x)) * 4;
      picture[at] = e.r;
      picture[at + 1] = e.g;
      picture[at + 2] = e.b;
    }
  }
  for (const Converter convert : {Converter{convertWithDispatch}, Converter{detail::convertRGhAToYUV420P10Portable}}) {
    const Planar got = ours10(picture, w, h, convert);
    for (int x = 0; x < w; ++x) EXPECT_EQ(got.y[static_cast<size_t>(x)], kEdges[x % 2].luma) << "column " << x;
  }
}

// The planar 8-bit form carries the NV12 rows' samples, Cb and Cr apart.
TEST(PlanarConversion, BGRXPlanarHoldsTheNV12Samples) {
  for (const auto& [w, h] : {std::pair{1920, 4}, std::pair{37, 5}, std::pair{1, 1}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    std::mt19937 rng(static_cast<unsigned>(w));
    std::vector<uint8_t> bgrx(static_cast<size_t>(w) * h * 4);
    for (auto& b : bgrx) b = static_cast<uint8_t>(rng());
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> y1(static_cast<size_t>(w) * h), cbcr(2 * static_cast<size_t>(cw) * ch);
    convertBGRXToNV12(bgrx.data(), static_cast<size_t>(w) * 4, w, h, y1.data(), w, cbcr.data(), 2 * cw);
    std::vector<uint8_t> y2(y1.size()), cb(static_cast<size_t>(cw) * ch), cr(cb.size());
    convertBGRXToYUV420P(
        bgrx.data(), static_cast<size_t>(w) * 4, w, h,
        {y2.data(), static_cast<size_t>(w), cb.data(), static_cast<size_t>(cw), cr.data(), static_cast<size_t>(cw)});
    EXPECT_EQ(y2, y1);
    for (size_t i = 0; i < cb.size(); ++i) {
      ASSERT_EQ(cb[i], cbcr[2 * i]) << i;
      ASSERT_EQ(cr[i], cbcr[2 * i + 1]) << i;
    }
  }
}

TEST(PlanarConversion, BiPlanarFormatsSplitIntoPlanes) {
  const int w = 6, h = 4;
  // P010: the ten bits at the top of each word.
  std::vector<uint16_t> luma(w * h), cbcr(w * h / 2);
  for (size_t i = 0; i < luma.size(); ++i) luma[i] = static_cast<uint16_t>((64 + i) << 6);
  for (size_t i = 0; i < cbcr.size(); ++i) cbcr[i] = static_cast<uint16_t>((i % 2 ? 900 - i : 100 + i) << 6);
  std::vector<uint16_t> y(w * h), cb(w * h / 4), cr(w * h / 4);
  convertP010ToYUV420P10(reinterpret_cast<const uint8_t*>(luma.data()), w * 2,
                         reinterpret_cast<const uint8_t*>(cbcr.data()), w * 2, w, h,
                         {reinterpret_cast<uint8_t*>(y.data()), w * 2, reinterpret_cast<uint8_t*>(cb.data()), w,
                          reinterpret_cast<uint8_t*>(cr.data()), w});
  for (size_t i = 0; i < y.size(); ++i) EXPECT_EQ(y[i], 64 + i);
  for (size_t i = 0; i < cb.size(); ++i) {
    EXPECT_EQ(cb[i], 100 + 2 * i);
    EXPECT_EQ(cr[i], 900 - (2 * i + 1));
  }
  // NV12: bytes as they are.
  std::vector<uint8_t> luma8(w * h), cbcr8(w * h / 2);
  for (size_t i = 0; i < luma8.size(); ++i) luma8[i] = static_cast<uint8_t>(16 + i);
  for (size_t i = 0; i < cbcr8.size(); ++i) cbcr8[i] = static_cast<uint8_t>(i % 2 ? 200 - i : 50 + i);
  std::vector<uint8_t> y8(w * h), cb8(w * h / 4), cr8(w * h / 4);
  convertNV12ToYUV420P(luma8.data(), w, cbcr8.data(), w, w, h, {y8.data(), w, cb8.data(), w / 2, cr8.data(), w / 2});
  EXPECT_EQ(y8, luma8);
  for (size_t i = 0; i < cb8.size(); ++i) {
    EXPECT_EQ(cb8[i], 50 + 2 * i);
    EXPECT_EQ(cr8[i], 200 - (2 * i + 1));
  }
}

}  // namespace
}  // namespace platform::video
