#include "platform/video/nv12_conversion.h"

#include <immintrin.h>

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


// The same arithmetic, 32 pixels a step, on AVX2. A pixel read as two 16-bit lanes is (G<<8|B, X<<8|R):
// shifting each lane left by 8 leaves B<<8 and R<<8, masking the first keeps G<<8, which is what the
// 16-bit high-half multiplies above take. Results are those of the portable rows, bit for bit.
#define TAL_AVX2 __attribute__((target("avx2")))
#define TAL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// Eight pixels' luma, each in the low byte of a 32-bit lane.
TAL_AVX2_INLINE __m256i lumaOfEight(const uint8_t* p) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i br = _mm256_mulhi_epu16(_mm256_slli_epi16(v, 8),
                                        _mm256_set1_epi32(static_cast<int>(uint32_t{kYRq} << 16 | kYBq)));
  const __m256i g = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0xff00)), _mm256_set1_epi32(kYGq));
  const __m256i halves = _mm256_add_epi16(br, g);  // (B and G terms, R term): each under 2^16
  const __m256i sum =
      _mm256_add_epi32(_mm256_and_si256(halves, _mm256_set1_epi32(0xffff)), _mm256_srli_epi32(halves, 16));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32((16 << 8) + 128)), 8);
}

TAL_AVX2 int lumaRowAvx2(const uint8_t* __restrict src, uint8_t* __restrict y, int width) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const uint8_t* p = src + 4 * static_cast<size_t>(x);
    const __m256i ab = _mm256_packus_epi32(lumaOfEight(p), lumaOfEight(p + 32));
    const __m256i cd = _mm256_packus_epi32(lumaOfEight(p + 64), lumaOfEight(p + 96));
    // Packing works within 128-bit halves: the dwords come out as a0-3 b0-3 c0-3 d0-3 a4-7 b4-7 ...
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ab, cd), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), bytes);
  }
  return x;
}

// One chroma component of each pair: only the first 32-bit word of each 64-bit lane counts, as the
// factors are zero past it. The portable sum is 16-bit: the same value, as every partial sum stays
// inside int16.
TAL_AVX2_INLINE __m256i chromaOf(__m256i br, __m256i gx, int16_t kb, int16_t kg, int16_t kr) {
  const __m256i kBR = _mm256_set1_epi64x(static_cast<int64_t>(uint64_t{static_cast<uint16_t>(kr)} << 16 |
                                                              static_cast<uint16_t>(kb)));
  const __m256i kG = _mm256_set1_epi64x(static_cast<uint16_t>(kg));
  const __m256i terms = _mm256_add_epi16(_mm256_mulhi_epi16(br, kBR), _mm256_mulhi_epi16(gx, kG));
  const __m256i sum = _mm256_madd_epi16(terms, _mm256_set1_epi16(1));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32((128 << 6) + 32)), 6);
}

// Four pairs (eight columns of two rows) to four 32-bit (Cb, Cr) words in the low half: B and R of
// each column summed in 16-bit lanes, G beside them, then each pair of columns across its 64-bit lane.
TAL_AVX2_INLINE __m256i chromaOfFour(const uint8_t* t, const uint8_t* b) {
  const __m256i bytes = _mm256_set1_epi32(0x00ff00ff);
  const __m256i vt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
  const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  __m256i br = _mm256_add_epi16(_mm256_and_si256(vt, bytes), _mm256_and_si256(vb, bytes));
  __m256i gx = _mm256_add_epi16(_mm256_and_si256(_mm256_srli_epi16(vt, 8), bytes),
                                _mm256_and_si256(_mm256_srli_epi16(vb, 8), bytes));
  br = _mm256_slli_epi16(_mm256_add_epi16(br, _mm256_srli_epi64(br, 32)), 5);  // (B4, R4) << 5
  gx = _mm256_slli_epi16(_mm256_add_epi16(gx, _mm256_srli_epi64(gx, 32)), 5);  // (G4, X4) << 5
  const __m256i words = _mm256_or_si256(chromaOf(br, gx, kUBq, kUGq, kURq),
                                        _mm256_slli_epi32(chromaOf(br, gx, kVBq, kVGq, kVRq), 16));
  return _mm256_permutevar8x32_epi32(words, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
}

// Two rows to CbCr pairs, 16 pairs a step; the number of pairs done.
TAL_AVX2 int chromaRowAvx2(const uint8_t* __restrict top, const uint8_t* __restrict bottom,
                           uint8_t* __restrict cbcr, int width) {
  const int pairs = width / 2;
  int x = 0;
  for (; x + 16 <= pairs; x += 16) {
    const uint8_t* t = top + 8 * static_cast<size_t>(x);
    const uint8_t* b = bottom + 8 * static_cast<size_t>(x);
    const __m256i lo = _mm256_permute2x128_si256(chromaOfFour(t, b), chromaOfFour(t + 32, b + 32), 0x20);
    const __m256i hi = _mm256_permute2x128_si256(chromaOfFour(t + 64, b + 64), chromaOfFour(t + 96, b + 96), 0x20);
    // Each word holds Cb and Cr as 16-bit values under 256; packed to bytes, pairs 0-3 8-11 4-7 12-15.
    const __m256i out = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xd8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cbcr + 2 * static_cast<size_t>(x)), out);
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
  const auto lumaOf = [&](const uint8_t* src, uint8_t* out) {
    const int done = avx2 ? lumaRowAvx2(src, out, width) : 0;
    lumaRow(src + 4 * static_cast<size_t>(done), out + done, width - done);
  };
  for (int row = 0; row < height; row += 2) {
    const uint8_t* top = bgrx + static_cast<size_t>(row) * bgrxStride;
    const uint8_t* bottom = row + 1 < height ? top + bgrxStride : top;
    lumaOf(top, y + static_cast<size_t>(row) * yStride);
    if (row + 1 < height) lumaOf(bottom, y + static_cast<size_t>(row + 1) * yStride);
    uint8_t* out = cbcr + static_cast<size_t>(row / 2) * cbcrStride;
    const int pairs = avx2 ? chromaRowAvx2(top, bottom, out, width) : 0;
    chromaRow(top + 8 * static_cast<size_t>(pairs), bottom + 8 * static_cast<size_t>(pairs), out + 2 * pairs,
              width - 2 * pairs);
  }
}
}  // namespace

void convertBGRXToNV12(const uint8_t* bgrx, size_t bgrxStride, int width, int height, uint8_t* y, size_t yStride,
                       uint8_t* cbcr, size_t cbcrStride) {
  convert(bgrx, bgrxStride, width, height, y, yStride, cbcr, cbcrStride, haveAvx2());
}

namespace detail {
void convertBGRXToNV12Portable(const uint8_t* bgrx, size_t bgrxStride, int width, int height, uint8_t* y,
                               size_t yStride, uint8_t* cbcr, size_t cbcrStride) {
  convert(bgrx, bgrxStride, width, height, y, yStride, cbcr, cbcrStride, false);
}
}  // namespace detail

}  // namespace platform::video
