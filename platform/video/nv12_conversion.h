#pragma once
// 32-bit B, G, R, unused pixels (an X11 ZPixmap on this little-endian machine) to '420v': NV12 at
// BT.709 video range, at the same size. Each CbCr pair is the mean of its 2×2 block; an odd last
// column or row averages what it has. Integer arithmetic written so that the compiler vectorises
// it, about as fast as a hand-tuned library's BT.601 path.

#include <cstddef>
#include <cstdint>

namespace platform::video {

void convertBGRXToNV12(const uint8_t* bgrx, size_t bgrxStride, int width, int height, uint8_t* y, size_t yStride,
                       uint8_t* cbcr, size_t cbcrStride);

}  // namespace platform::video
