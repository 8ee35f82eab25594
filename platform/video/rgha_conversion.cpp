#include "platform/video/rgha_conversion.h"

#include <immintrin.h>

#include <array>
#include <cstring>

#include "platform/video/cpu_features.h"

namespace platform::video {
namespace {

constexpr uint16_t kHalfOne = 0x3C00;

// IEEE binary16 bits of k / 255, rounded to nearest, ties to even: every such value but 0 is normal.
const std::array<uint16_t, 256>& halfOfByte() {
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    for (int k = 1; k < 256; ++k) {
      const float f = static_cast<float>(k) / 255.0f;
      uint32_t bits = 0;
      std::memcpy(&bits, &f, sizeof bits);
      const uint32_t exponent = ((bits >> 23) & 0xff) - 127 + 15;
      const uint32_t mantissa = bits & 0x7fffff;
      uint32_t half = (exponent << 10) | (mantissa >> 13);
      const uint32_t rest = mantissa & 0x1fff;
      if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;
      t[static_cast<size_t>(k)] = static_cast<uint16_t>(half);
    }
    return t;
  }();
  return table;
}

void rowPortable(const uint8_t* bgrx, int from, int width, uint8_t* rgha) {
  const auto& t = halfOfByte();
  for (int x = from; x < width; ++x) {
    const uint8_t* p = bgrx + 4 * static_cast<size_t>(x);
    const uint16_t px[4] = {t[p[2]], t[p[1]], t[p[0]], kHalfOne};
    std::memcpy(rgha + 8 * static_cast<size_t>(x), px, sizeof px);
  }
}

// Four pixels a step: bytes put in R, G, B order, widened to floats, divided by 255 as the table does, and
// rounded to half floats by the processor (to nearest, ties to even), alpha set to 1.
__attribute__((target("avx2,f16c"))) int rowAvx2(const uint8_t* bgrx, int width, uint8_t* rgha) {
  const __m128i order = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  const __m256 k255 = _mm256_set1_ps(255.0f);
  const __m128i one = _mm_set1_epi16(static_cast<int16_t>(kHalfOne));
  int x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i px =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bgrx + 4 * static_cast<size_t>(x))), order);
    const __m256 first = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(px)), k255);
    const __m256 second = _mm256_div_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(px, 8))), k255);
    const __m128i a = _mm_blend_epi16(_mm256_cvtps_ph(first, _MM_FROUND_TO_NEAREST_INT), one, 0x88);
    const __m128i b = _mm_blend_epi16(_mm256_cvtps_ph(second, _MM_FROUND_TO_NEAREST_INT), one, 0x88);
    uint8_t* out = rgha + 8 * static_cast<size_t>(x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
  }
  return x;
}

}  // namespace

void convertBGRXRowToRGhA(const uint8_t* bgrx, int width, uint8_t* rgha) {
  const int done = haveAvx2F16c() ? rowAvx2(bgrx, width, rgha) : 0;
  rowPortable(bgrx, done, width, rgha);
}

namespace detail {
void convertBGRXRowToRGhAPortable(const uint8_t* bgrx, int width, uint8_t* rgha) {
  rowPortable(bgrx, 0, width, rgha);
}
}  // namespace detail

}  // namespace platform::video
