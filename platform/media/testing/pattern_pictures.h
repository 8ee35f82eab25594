#pragma once
// Pictures of every capture format with content that moves from frame to frame, for encoders.

#include <memory>

#include "platform/video/pixel_buffer.h"

namespace platform::media::testing {

// Diagonal colour bands shifted by `frame`; null when the format and size admit no buffer.
std::shared_ptr<video::PixelBuffer> patternPicture(video::PixelFormat format, int width, int height, int frame);

}  // namespace platform::media::testing
