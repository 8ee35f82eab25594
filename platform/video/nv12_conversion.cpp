#include "platform/video/nv12_conversion.h"

#include <cstring>

namespace platform::video {
namespace {

// BT.709 luma weights, and the video range's 219 (luma) and 224 (chroma) steps of 255.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr double kYR = kKr * 219 / 255, kYG = kKg * 219 / 255, kYB = kKb * 219 / 255;
constexpr double kUR = -kKr / (2 * (1 - kKb)) * 224 / 255, kUG = -kKg / (2 * (1 - kKb)) * 224 / 255,
                 kUB = 0.5 * 224 / 255;
constexpr double kVR = 0.5 * 224 / 255, kVG = -kKg / (2 * (1 - kKr)) * 224 / 255,
                 kVB = -kKb / (2 * (1 - kKr)) * 224 / 255;

// The arithmetic stays in 16-bit lanes, where a vector holds the most pixels: each product keeps
// the high half of a 16×16-bit multiply, with the factors scaled so that it loses under 1/64 of a
// code value. Every result lies inside the video range, so nothing needs clamping.
constexpr uint16_t unsignedQ16(double v) {
  return static_cast<uint16_t>(v * 65536 + 0.5);
}
constexpr int16_t signedQ15(double v) {
  return static_cast<int16_t>(v * 32768 + (v >= 0 ? 0.5 : -0.5));
}
constexpr uint16_t kYRq = unsignedQ16(kYR), kYGq = unsignedQ16(kYG), kYBq = unsignedQ16(kYB);
constexpr int16_t kURq = signedQ15(kUR), kUGq = signedQ15(kUG), kUBq = signedQ15(kUB);
constexpr int16_t kVRq = signedQ15(kVR), kVGq = signedQ15(kVG), kVBq = signedQ15(kVB);

inline uint16_t mulHigh(uint16_t a, uint16_t b) {
  return static_cast<uint16_t>((uint32_t{a} * b) >> 16);
}
inline int16_t mulHigh(int16_t a, int16_t b) {
  return static_cast<int16_t>((int32_t{a} * b) >> 16);
}

#define TAL_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))

// A sample times 256 (luma) gives the luma in 1/256 of a code value.
inline uint8_t luma(uint16_t b, uint16_t g, uint16_t r) {
  const auto sum = static_cast<uint16_t>(mulHigh(static_cast<uint16_t>(r << 8), kYRq) +
                                         mulHigh(static_cast<uint16_t>(g << 8), kYGq) +
                                         mulHigh(static_cast<uint16_t>(b << 8), kYBq) + (16 << 8) + 128);
  return static_cast<uint8_t>(sum >> 8);
}

// Pixels read as whole 32-bit words vectorise far better than bytes picked four apart.
inline uint32_t pixel(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

TAL_VECTOR_CLONES void lumaRow(const uint8_t* __restrict src, uint8_t* __restrict y, int width) {
  for (int x = 0; x < width; ++x) {
    const uint32_t p = pixel(src + 4 * x);
    y[x] = luma(static_cast<uint16_t>(p & 0xff), static_cast<uint16_t>((p >> 8) & 0xff),
                static_cast<uint16_t>((p >> 16) & 0xff));
  }
}

// A sum of four samples (up to 1020) times 32 against a factor in 1/32768 gives the chroma of
// their mean in 1/64 of a code value.
inline uint8_t chroma(int16_t b4, int16_t g4, int16_t r4, int16_t kr, int16_t kg, int16_t kb) {
  const auto sum = static_cast<int16_t>(mulHigh(static_cast<int16_t>(r4 << 5), kr) +
                                        mulHigh(static_cast<int16_t>(g4 << 5), kg) +
                                        mulHigh(static_cast<int16_t>(b4 << 5), kb) + (128 << 6) + 32);
  return static_cast<uint8_t>(sum >> 6);
}

// One row of CbCr pairs from two rows of pixels (the same row twice for an odd last row).
TAL_VECTOR_CLONES void chromaRow(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                                 uint8_t* __restrict cbcr, int width) {
  const int pairs = width / 2;
  for (int x = 0; x < pairs; ++x) {
    // B and R side by side in 16-bit halves, G alone: four pixels summed in each without carry.
    const uint32_t p0 = pixel(top + 8 * x), p1 = pixel(top + 8 * x + 4);
    const uint32_t p2 = pixel(bottom + 8 * x), p3 = pixel(bottom + 8 * x + 4);
    const uint32_t br = (p0 & 0xff00ff) + (p1 & 0xff00ff) + (p2 & 0xff00ff) + (p3 & 0xff00ff);
    const uint32_t g4 = ((p0 >> 8) & 0xff) + ((p1 >> 8) & 0xff) + ((p2 >> 8) & 0xff) + ((p3 >> 8) & 0xff);
    const auto b = static_cast<int16_t>(br & 0xffff);
    const auto g = static_cast<int16_t>(g4);
    const auto r = static_cast<int16_t>(br >> 16);
    cbcr[2 * x] = chroma(b, g, r, kURq, kUGq, kUBq);
    cbcr[2 * x + 1] = chroma(b, g, r, kVRq, kVGq, kVBq);
  }
  if (width % 2 != 0) {
    const uint8_t* a = top + 8 * pairs;
    const uint8_t* c = bottom + 8 * pairs;
    const auto b = static_cast<int16_t>(2 * (a[0] + c[0]));
    const auto g = static_cast<int16_t>(2 * (a[1] + c[1]));
    const auto r = static_cast<int16_t>(2 * (a[2] + c[2]));
    cbcr[2 * pairs] = chroma(b, g, r, kURq, kUGq, kUBq);
    cbcr[2 * pairs + 1] = chroma(b, g, r, kVRq, kVGq, kVBq);
  }
}

}  // namespace

void convertBGRXToNV12(const uint8_t* bgrx, size_t bgrxStride, int width, int height, uint8_t* y, size_t yStride,
                       uint8_t* cbcr, size_t cbcrStride) {
  if (width <= 0 || height <= 0) return;
  for (int row = 0; row < height; row += 2) {
    const uint8_t* top = bgrx + static_cast<size_t>(row) * bgrxStride;
    const uint8_t* bottom = row + 1 < height ? top + bgrxStride : top;
    lumaRow(top, y + static_cast<size_t>(row) * yStride, width);
    if (row + 1 < height) lumaRow(bottom, y + static_cast<size_t>(row + 1) * yStride, width);
    chromaRow(top, bottom, cbcr + static_cast<size_t>(row / 2) * cbcrStride, width);
  }
}

}  // namespace platform::video
