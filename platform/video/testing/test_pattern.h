#pragma once
// Synthetic '420v' pictures for tests and benchmarks: colour bars with a moving block and a frame
// counter drawn in, so consecutive pictures differ the way a screen does.

#include <memory>

#include "platform/video/pixel_buffer.h"

namespace platform::video::testing {

void paintTestPattern(PixelBuffer& buffer, int frameIndex);
std::shared_ptr<PixelBuffer> makeTestPattern(int width, int height, int frameIndex);

}  // namespace platform::video::testing
