#pragma once
// Synthetic '420v' pictures: colour bars with a moving block and a frame counter drawn in, so
// consecutive pictures differ the way a screen does. What the simulated capture shows, and what
// tests and benchmarks encode.

#include <memory>

#include "platform/video/pixel_buffer.h"

namespace platform::video {

void paintTestPattern(PixelBuffer& buffer, int frameIndex);
std::shared_ptr<PixelBuffer> makeTestPattern(int width, int height, int frameIndex);

}  // namespace platform::video
