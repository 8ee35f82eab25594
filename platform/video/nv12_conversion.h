#pragma once
// 32-bit B, G, R, unused pixels (an X11 ZPixmap on this little-endian machine) to '420v': NV12 at
// BT.709 video range, at the same size. Each CbCr pair is the mean of its 2×2 block; an odd last
// column or row averages what it has. Integer arithmetic in 16-bit lanes: AVX2 rows where the
// processor has them, portable rows the compiler vectorises elsewhere, with the same results.

#include <cstddef>
#include <cstdint>

#include "platform/video/planar_conversion.h"

namespace platform::video {

void convertBGRXToNV12(const uint8_t* bgrx, size_t bgrxStride, int width, int height, uint8_t* y, size_t yStride,
                       uint8_t* cbcr, size_t cbcrStride);
// The same samples with Cb and Cr in planes of their own (8-bit planar 4:2:0, as x265 takes it).
void convertBGRXToYUV420P(const uint8_t* bgrx, size_t bgrxStride, int width, int height, const PlanarYCbCr& out);

namespace detail {
// The portable rows alone, whatever the processor: what a machine without AVX2 runs.
void convertBGRXToNV12Portable(const uint8_t* bgrx, size_t bgrxStride, int width, int height, uint8_t* y,
                               size_t yStride, uint8_t* cbcr, size_t cbcrStride);
}  // namespace detail

}  // namespace platform::video
