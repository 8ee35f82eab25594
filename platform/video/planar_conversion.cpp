#include "platform/video/planar_conversion.h"

#include <immintrin.h>

#include <cstring>

#include "platform/video/cpu_features.h"

namespace platform::video {
namespace {

// BT.709 luma weights; 10-bit video range: luma 64 + 876 steps, chroma 512 ± 448.
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1 - kKr - kKb;
constexpr float kYR = static_cast<float>(kKr * 876), kYG = static_cast<float>(kKg * 876),
                kYB = static_cast<float>(kKb * 876);
// Chroma factors apply to the sum of a 2×2 block: a quarter of the weight each.
constexpr float kUR = static_cast<float>(-kKr / (2 * (1 - kKb)) * 896 / 4),
                kUG = static_cast<float>(-kKg / (2 * (1 - kKb)) * 896 / 4), kUB = static_cast<float>(0.5 * 896 / 4);
constexpr float kVR = static_cast<float>(0.5 * 896 / 4), kVG = static_cast<float>(-kKg / (2 * (1 - kKr)) * 896 / 4),
                kVB = static_cast<float>(-kKb / (2 * (1 - kKr)) * 896 / 4);
// Every result is positive: adding a half and truncating rounds it.
constexpr float kLumaOffset = 64.5f, kChromaOffset = 512.5f;

// ---- portable rows ----

// A half float's value exactly, clamped to 0…1; negative numbers and NaN give 0, infinity 1.
inline float unitOfHalf(uint16_t h) {
  const uint32_t exponent = (h >> 10) & 0x1f;
  const uint32_t mantissa = h & 0x3ff;
  if ((h & 0x8000) != 0 || (exponent == 0x1f && mantissa != 0)) return 0.0f;
  if (exponent >= 15) return 1.0f;                                    // 1 and above, infinity too
  if (exponent == 0) return static_cast<float>(mantissa) * 0x1p-24f;  // subnormal
  const uint32_t bits = ((exponent + 112) << 23) | (mantissa << 13);
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

struct Rgb {
  float r, g, b;
};

inline Rgb pixelAt(const uint8_t* p) {
  uint16_t c[3];
  std::memcpy(c, p, sizeof c);
  return {unitOfHalf(c[0]), unitOfHalf(c[1]), unitOfHalf(c[2])};
}

inline uint16_t lumaOf(const Rgb& p) {
  return static_cast<uint16_t>(static_cast<int32_t>(((p.r * kYR + p.g * kYG) + p.b * kYB) + kLumaOffset));
}

inline uint16_t chromaOf(const Rgb& sum, float kr, float kg, float kb) {
  return static_cast<uint16_t>(static_cast<int32_t>(((sum.r * kr + sum.g * kg) + sum.b * kb) + kChromaOffset));
}

inline void put(uint8_t* plane, int index, uint16_t v) {
  std::memcpy(plane + 2 * static_cast<size_t>(index), &v, sizeof v);
}

// Columns [from, width) of a pair of rows (the same row twice, and no second luma row, for an odd last row).
void rowPairPortable(const uint8_t* top, const uint8_t* bottom, uint8_t* yTop, uint8_t* yBottom, uint8_t* cb,
                     uint8_t* cr, int from, int width) {
  for (int x = from; x < width; x += 2) {
    const Rgb a = pixelAt(top + 8 * static_cast<size_t>(x));
    const Rgb c = pixelAt(bottom + 8 * static_cast<size_t>(x));
    // An odd last column stands in for its missing neighbour.
    const bool pair = x + 1 < width;
    const Rgb b = pair ? pixelAt(top + 8 * static_cast<size_t>(x + 1)) : a;
    const Rgb d = pair ? pixelAt(bottom + 8 * static_cast<size_t>(x + 1)) : c;
    put(yTop, x, lumaOf(a));
    if (pair) put(yTop, x + 1, lumaOf(b));
    if (yBottom != nullptr) {
      put(yBottom, x, lumaOf(c));
      if (pair) put(yBottom, x + 1, lumaOf(d));
    }
    const Rgb sum{(a.r + b.r) + (c.r + d.r), (a.g + b.g) + (c.g + d.g), (a.b + b.b) + (c.b + d.b)};
    put(cb, x / 2, chromaOf(sum, kUR, kUG, kUB));
    put(cr, x / 2, chromaOf(sum, kVR, kVG, kVB));
  }
}

// ---- AVX2 and F16C rows: eight columns of two rows a step ----

#define TAL_F16C __attribute__((target("avx2,f16c")))
#define TAL_F16C_INLINE __attribute__((target("avx2,f16c"), always_inline)) inline

struct Planes {
  __m256 r, g, b;  // columns 0 2 4 6 | 1 3 5 7
};

// Eight pixels (64 bytes) clamped to 0…1 and split into planes of R, G and B. The maximum with zero first
// turns NaN into 0: it answers its second operand when either is NaN.
TAL_F16C_INLINE Planes planesOf(const uint8_t* p) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  __m256 v[4];
  for (int i = 0; i < 4; ++i) {
    const __m256 f = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)));
    v[i] = _mm256_min_ps(_mm256_max_ps(f, zero), one);
  }
  const __m256 rg01 = _mm256_unpacklo_ps(v[0], v[1]);  // r0 r2 g0 g2 | r1 r3 g1 g3
  const __m256 ba01 = _mm256_unpackhi_ps(v[0], v[1]);
  const __m256 rg23 = _mm256_unpacklo_ps(v[2], v[3]);
  const __m256 ba23 = _mm256_unpackhi_ps(v[2], v[3]);
  return {_mm256_shuffle_ps(rg01, rg23, _MM_SHUFFLE(1, 0, 1, 0)),
          _mm256_shuffle_ps(rg01, rg23, _MM_SHUFFLE(3, 2, 3, 2)),
          _mm256_shuffle_ps(ba01, ba23, _MM_SHUFFLE(1, 0, 1, 0))};
}

TAL_F16C_INLINE __m256i weighted(__m256 r, __m256 g, __m256 b, float kr, float kg, float kb, float offset) {
  const __m256 sum =
      _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(r, _mm256_set1_ps(kr)), _mm256_mul_ps(g, _mm256_set1_ps(kg))),
                    _mm256_mul_ps(b, _mm256_set1_ps(kb)));
  return _mm256_cvttps_epi32(_mm256_add_ps(sum, _mm256_set1_ps(offset)));
}

// The eight luma words of a row in column order.
TAL_F16C_INLINE void storeLuma(uint8_t* out, const Planes& p) {
  const __m256i y = weighted(p.r, p.g, p.b, kYR, kYG, kYB, kLumaOffset);
  const __m128i even = _mm256_castsi256_si128(y), odd = _mm256_extracti128_si256(y, 1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_packus_epi32(_mm_unpacklo_epi32(even, odd), _mm_unpackhi_epi32(even, odd)));
}

// A pair of columns side by side (lane 0 the even, lane 1 the odd ones) summed, top row and bottom row
// apart first, as the portable rows add them.
TAL_F16C_INLINE __m128 blockSums(__m256 top, __m256 bottom) {
  const __m128 t = _mm_add_ps(_mm256_castps256_ps128(top), _mm256_extractf128_ps(top, 1));
  const __m128 b = _mm_add_ps(_mm256_castps256_ps128(bottom), _mm256_extractf128_ps(bottom, 1));
  return _mm_add_ps(t, b);
}

TAL_F16C_INLINE __m128i chroma4(__m128 r, __m128 g, __m128 b, float kr, float kg, float kb) {
  const __m128 sum = _mm_add_ps(_mm_add_ps(_mm_mul_ps(r, _mm_set1_ps(kr)), _mm_mul_ps(g, _mm_set1_ps(kg))),
                                _mm_mul_ps(b, _mm_set1_ps(kb)));
  return _mm_cvttps_epi32(_mm_add_ps(sum, _mm_set1_ps(kChromaOffset)));
}

// Luma of both rows (the second unless `yBottom` is null) and four Cb and Cr samples per step; the number
// of columns done, a multiple of 8.
TAL_F16C int rowPairAvx2(const uint8_t* top, const uint8_t* bottom, uint8_t* yTop, uint8_t* yBottom, uint8_t* cb,
                         uint8_t* cr, int width) {
  int x = 0;
  for (; x + 8 <= width; x += 8) {
    const size_t at = 8 * static_cast<size_t>(x);
    const Planes t = planesOf(top + at);
    const Planes b = planesOf(bottom + at);
    storeLuma(yTop + 2 * static_cast<size_t>(x), t);
    if (yBottom != nullptr) storeLuma(yBottom + 2 * static_cast<size_t>(x), b);
    const __m128 r = blockSums(t.r, b.r), g = blockSums(t.g, b.g), bl = blockSums(t.b, b.b);
    const __m128i both = _mm_packus_epi32(chroma4(r, g, bl, kUR, kUG, kUB), chroma4(r, g, bl, kVR, kVG, kVB));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cb + static_cast<size_t>(x)), both);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(cr + static_cast<size_t>(x)), _mm_unpackhi_epi64(both, both));
  }
  return x;
}

void convertRGhA(const uint8_t* rgha, size_t stride, int width, int height, const PlanarYCbCr& out, bool vector) {
  if (width <= 0) return;
  for (int row = 0; row < height; row += 2) {
    const uint8_t* top = rgha + static_cast<size_t>(row) * stride;
    const bool pair = row + 1 < height;
    const uint8_t* bottom = pair ? top + stride : top;
    uint8_t* yTop = out.y + static_cast<size_t>(row) * out.yStride;
    uint8_t* yBottom = pair ? yTop + out.yStride : nullptr;
    uint8_t* cb = out.cb + static_cast<size_t>(row / 2) * out.cbStride;
    uint8_t* cr = out.cr + static_cast<size_t>(row / 2) * out.crStride;
    const int done = vector ? rowPairAvx2(top, bottom, yTop, yBottom, cb, cr, width) : 0;
    rowPairPortable(top, bottom, yTop, yBottom, cb, cr, done, width);
  }
}

}  // namespace

void convertRGhAToYUV420P10(const uint8_t* rgha, size_t rghaStride, int width, int height, const PlanarYCbCr& out) {
  convertRGhA(rgha, rghaStride, width, height, out, haveAvx2F16c());
}

void convertP010ToYUV420P10(const uint8_t* luma, size_t lumaStride, const uint8_t* cbcr, size_t cbcrStride, int width,
                            int height, const PlanarYCbCr& out) {
  for (int row = 0; row < height; ++row) {
    const auto* in = reinterpret_cast<const uint16_t*>(luma + static_cast<size_t>(row) * lumaStride);
    auto* y = reinterpret_cast<uint16_t*>(out.y + static_cast<size_t>(row) * out.yStride);
    for (int x = 0; x < width; ++x) y[x] = static_cast<uint16_t>(in[x] >> 6);
  }
  for (int row = 0; row < height / 2; ++row) {
    const auto* in = reinterpret_cast<const uint16_t*>(cbcr + static_cast<size_t>(row) * cbcrStride);
    auto* cb = reinterpret_cast<uint16_t*>(out.cb + static_cast<size_t>(row) * out.cbStride);
    auto* cr = reinterpret_cast<uint16_t*>(out.cr + static_cast<size_t>(row) * out.crStride);
    for (int x = 0; x < width / 2; ++x) {
      cb[x] = static_cast<uint16_t>(in[2 * x] >> 6);
      cr[x] = static_cast<uint16_t>(in[2 * x + 1] >> 6);
    }
  }
}

void convertNV12ToYUV420P(const uint8_t* luma, size_t lumaStride, const uint8_t* cbcr, size_t cbcrStride, int width,
                          int height, const PlanarYCbCr& out) {
  for (int row = 0; row < height; ++row) {
    std::memcpy(out.y + static_cast<size_t>(row) * out.yStride, luma + static_cast<size_t>(row) * lumaStride,
                static_cast<size_t>(width));
  }
  for (int row = 0; row < height / 2; ++row) {
    const uint8_t* in = cbcr + static_cast<size_t>(row) * cbcrStride;
    uint8_t* cb = out.cb + static_cast<size_t>(row) * out.cbStride;
    uint8_t* cr = out.cr + static_cast<size_t>(row) * out.crStride;
    for (int x = 0; x < width / 2; ++x) {
      cb[x] = in[2 * x];
      cr[x] = in[2 * x + 1];
    }
  }
}

namespace detail {
void convertRGhAToYUV420P10Portable(const uint8_t* rgha, size_t rghaStride, int width, int height,
                                    const PlanarYCbCr& out) {
  convertRGhA(rgha, rghaStride, width, height, out, false);
}
}  // namespace detail

}  // namespace platform::video
