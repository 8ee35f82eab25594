#pragma once
// Pictures of the capture formats to the planar 4:2:0 Y'CbCr an HEVC encoder takes, at the same size,
// BT.709 video range: 'RGhA' (full-range half floats, clamped to 0…1; NaN is 0) and 'x420' to 10 bits in
// 16-bit little-endian words, '420v' (and 32-bit B, G, R, unused pixels, see nv12_conversion.h) to 8 bits.
// Each Cb and Cr sample of an RGB picture is the mean of its 2×2 block; an odd last column or row averages
// what it has. The 'RGhA' rows run in single-precision floats: AVX2 with F16C where the processor has
// them, portable rows elsewhere, the same operations in the same order, with the same results.

#include <cstddef>
#include <cstdint>

namespace platform::video {

// Three planes and their strides in bytes.
struct PlanarYCbCr {
  uint8_t* y = nullptr;
  size_t yStride = 0;
  uint8_t* cb = nullptr;
  size_t cbStride = 0;
  uint8_t* cr = nullptr;
  size_t crStride = 0;
};

void convertRGhAToYUV420P10(const uint8_t* rgha, size_t rghaStride, int width, int height, const PlanarYCbCr& out);

// 'x420' (P010: samples in the high ten bits of each word, Cb and Cr interleaved): even sizes only.
void convertP010ToYUV420P10(const uint8_t* luma, size_t lumaStride, const uint8_t* cbcr, size_t cbcrStride, int width,
                            int height, const PlanarYCbCr& out);

// '420v' (NV12): even sizes only.
void convertNV12ToYUV420P(const uint8_t* luma, size_t lumaStride, const uint8_t* cbcr, size_t cbcrStride, int width,
                          int height, const PlanarYCbCr& out);

namespace detail {
// The portable rows alone, whatever the processor: what a machine without AVX2 and F16C runs.
void convertRGhAToYUV420P10Portable(const uint8_t* rgha, size_t rghaStride, int width, int height,
                                    const PlanarYCbCr& out);
}  // namespace detail

}  // namespace platform::video
