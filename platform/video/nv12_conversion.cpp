#include "platform/video/nv12_conversion.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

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

// The chroma of a 2×2 block from its sums of four samples (up to 1020), against factors in 1/32768:
// exact in 32 bits, rounded once.
inline uint8_t chroma(int32_t b4, int32_t g4, int32_t r4, int32_t kr, int32_t kg, int32_t kb) {
  return static_cast<uint8_t>((r4 * kr + g4 * kg + b4 * kb + (128 << 17) + (1 << 16)) >> 17);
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
    const auto b = static_cast<int32_t>(br & 0xffff);
    const auto g = static_cast<int32_t>(g4);
    const auto r = static_cast<int32_t>(br >> 16);
    cbcr[2 * x] = chroma(b, g, r, kURq, kUGq, kUBq);
    cbcr[2 * x + 1] = chroma(b, g, r, kVRq, kVGq, kVBq);
  }
  if (width % 2 != 0) {
    const uint8_t* a = top + 8 * pairs;
    const uint8_t* c = bottom + 8 * pairs;
    const int32_t b = 2 * (a[0] + c[0]);
    const int32_t g = 2 * (a[1] + c[1]);
    const int32_t r = 2 * (a[2] + c[2]);
    cbcr[2 * pairs] = chroma(b, g, r, kURq, kUGq, kUBq);
    cbcr[2 * pairs + 1] = chroma(b, g, r, kVRq, kVGq, kVBq);
  }
}


// The same arithmetic on AVX2, 32 columns of two rows a step. Sixteen pixels are split into planes of
// B, G and R in 16-bit lanes, each sample already times 256 (the byte unpacked above a zero), in the
// column order 0-3 8-11 | 4-7 12-15 that the in-lane unpacks leave; every pack below restores it.
#define TAL_AVX2 __attribute__((target("avx2")))
#define TAL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

struct Planes {
  __m256i b, g, r;
};

TAL_AVX2_INLINE Planes planesOf(const uint8_t* p) {
  const __m256i gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15,  //
                                          0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i first = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), gather);
  const __m256i second = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), gather);
  const __m256i bg = _mm256_unpacklo_epi32(first, second);
  const __m256i rx = _mm256_unpackhi_epi32(first, second);
  const __m256i zero = _mm256_setzero_si256();
  return {_mm256_unpacklo_epi8(zero, bg), _mm256_unpackhi_epi8(zero, bg), _mm256_unpacklo_epi8(zero, rx)};
}

TAL_AVX2_INLINE __m256i lumaOf(const Planes& p) {
  const __m256i sum = _mm256_add_epi16(
      _mm256_add_epi16(_mm256_mulhi_epu16(p.r, _mm256_set1_epi16(static_cast<int16_t>(kYRq))),
                       _mm256_mulhi_epu16(p.g, _mm256_set1_epi16(static_cast<int16_t>(kYGq)))),
      _mm256_add_epi16(_mm256_mulhi_epu16(p.b, _mm256_set1_epi16(static_cast<int16_t>(kYBq))),
                       _mm256_set1_epi16((16 << 8) + 128)));
  return _mm256_srli_epi16(sum, 8);
}

// Eight (Cb, Cr) words from the planes of two rows. A column's two samples, each times 64, fit in a
// signed 16-bit lane; the multiply-add sums the pair of columns, so each product is the factor
// times the block's sum of four, times 64: the portable sum, times 64, exactly.
TAL_AVX2_INLINE __m256i columnSums(__m256i top, __m256i bottom) {
  return _mm256_add_epi16(_mm256_srli_epi16(top, 2), _mm256_srli_epi16(bottom, 2));
}

TAL_AVX2_INLINE __m256i component(const Planes& sums, int16_t kb, int16_t kg, int16_t kr) {
  const __m256i v = _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(sums.r, _mm256_set1_epi16(kr)),
                                                      _mm256_madd_epi16(sums.g, _mm256_set1_epi16(kg))),
                                     _mm256_madd_epi16(sums.b, _mm256_set1_epi16(kb)));
  return _mm256_srai_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(((128 << 17) + (1 << 16)) << 6)), 23);
}

TAL_AVX2_INLINE __m256i chromaOf(const Planes& top, const Planes& bottom) {
  const Planes sums{columnSums(top.b, bottom.b), columnSums(top.g, bottom.g), columnSums(top.r, bottom.r)};
  return _mm256_or_si256(component(sums, kUBq, kUGq, kURq), _mm256_slli_epi32(component(sums, kVBq, kVGq, kVRq), 16));
}

// Two vectors of sixteen 16-bit results, in the planes' column order, to 32 bytes in order.
TAL_AVX2_INLINE void storeBytes(uint8_t* out, __m256i first, __m256i second) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(first, second), order));
}

// Luma of both rows (the second unless `yBottom` is null: an odd last row) and their CbCr pairs;
// the number of columns done, a multiple of 32.
TAL_AVX2 int rowPairAvx2(const uint8_t* __restrict top, const uint8_t* __restrict bottom, uint8_t* __restrict yTop,
                         uint8_t* __restrict yBottom, uint8_t* __restrict cbcr, int width) {
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const size_t at = 4 * static_cast<size_t>(x);
    const Planes t0 = planesOf(top + at), t1 = planesOf(top + at + 64);
    const Planes b0 = planesOf(bottom + at), b1 = planesOf(bottom + at + 64);
    storeBytes(yTop + x, lumaOf(t0), lumaOf(t1));
    if (yBottom != nullptr) storeBytes(yBottom + x, lumaOf(b0), lumaOf(b1));
    storeBytes(cbcr + x, chromaOf(t0, b0), chromaOf(t1, b1));
  }
  return x;
}

bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

void convert(const uint8_t* bgrx, size_t bgrxStride, int width, int height, uint8_t* y, size_t yStride,
             uint8_t* cbcr, size_t cbcrStride, bool avx2) {
  if (width <= 0 || height <= 0) return;
  for (int row = 0; row < height; row += 2) {
    const uint8_t* top = bgrx + static_cast<size_t>(row) * bgrxStride;
    const bool pair = row + 1 < height;
    const uint8_t* bottom = pair ? top + bgrxStride : top;
    uint8_t* yTop = y + static_cast<size_t>(row) * yStride;
    uint8_t* yBottom = pair ? yTop + yStride : nullptr;
    uint8_t* out = cbcr + static_cast<size_t>(row / 2) * cbcrStride;
    const int done = avx2 ? rowPairAvx2(top, bottom, yTop, yBottom, out, width) : 0;
    const size_t skip = 4 * static_cast<size_t>(done);
    lumaRow(top + skip, yTop + done, width - done);
    if (pair) lumaRow(bottom + skip, yBottom + done, width - done);
    chromaRow(top + skip, bottom + skip, out + done, width - done);
  }
}
}  // namespace

void convertBGRXToNV12(const uint8_t* bgrx, size_t bgrxStride, int width, int height, uint8_t* y, size_t yStride,
                       uint8_t* cbcr, size_t cbcrStride) {
  convert(bgrx, bgrxStride, width, height, y, yStride, cbcr, cbcrStride, haveAvx2());
}

void convertBGRXToYUV420P(const uint8_t* bgrx, size_t bgrxStride, int width, int height, const PlanarYCbCr& out) {
  if (width <= 0 || height <= 0) return;
  // Each pair of rows through the NV12 rows, its interleaved pairs then split into the two planes.
  const int pairs = (width + 1) / 2;
  std::vector<uint8_t> cbcr(2 * static_cast<size_t>(pairs));
  const bool avx2 = haveAvx2();
  for (int row = 0; row < height; row += 2) {
    convert(bgrx + static_cast<size_t>(row) * bgrxStride, bgrxStride, width, std::min(2, height - row),
            out.y + static_cast<size_t>(row) * out.yStride, out.yStride, cbcr.data(), 0, avx2);
    uint8_t* cb = out.cb + static_cast<size_t>(row / 2) * out.cbStride;
    uint8_t* cr = out.cr + static_cast<size_t>(row / 2) * out.crStride;
    for (int x = 0; x < pairs; ++x) {
      cb[x] = cbcr[2 * static_cast<size_t>(x)];
      cr[x] = cbcr[2 * static_cast<size_t>(x) + 1];
    }
  }
}

namespace detail {
void convertBGRXToNV12Portable(const uint8_t* bgrx, size_t bgrxStride, int width, int height, uint8_t* y,
                               size_t yStride, uint8_t* cbcr, size_t cbcrStride) {
  convert(bgrx, bgrxStride, width, height, y, yStride, cbcr, cbcrStride, false);
}
}  // namespace detail

}  // namespace platform::video
