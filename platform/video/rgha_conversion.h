#pragma once
// One row of 32-bit B, G, R, unused pixels (an X11 ZPixmap on this little-endian machine) to 'RGhA': each
// 8-bit component k as the half float nearest k / 255 (ties to even), alpha 1. AVX2 and F16C rows where
// the processor has them, a table elsewhere, with the same results.

#include <cstdint>

namespace platform::video {

void convertBGRXRowToRGhA(const uint8_t* bgrx, int width, uint8_t* rgha);

namespace detail {
// The table alone, whatever the processor.
void convertBGRXRowToRGhAPortable(const uint8_t* bgrx, int width, uint8_t* rgha);
}  // namespace detail

}  // namespace platform::video
