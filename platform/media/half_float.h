#pragma once
// Half-float RGBA pictures as 16-bit unsigned components: the encoder's converter takes no half
// floats, so each component is clamped to 0…1 and scaled to 0…65535 first.

#include <cstddef>
#include <cstdint>

#include "platform/video/pixel_buffer.h"

namespace platform::media {

// One IEEE half float (its bits) clamped to 0…1 and scaled to 0…65535, rounded; NaN gives 0.
uint16_t halfToUnorm16(uint16_t halfBits);

// Every pixel of an 'RGhA' buffer into rows of four little-endian 16-bit components (R, G, B, A),
// `dstBytesPerRow` apart. The buffer must be 'RGhA'.
void convertRGhAToRGBA64(const video::PixelBuffer& src, uint8_t* dst, size_t dstBytesPerRow);

}  // namespace platform::media
