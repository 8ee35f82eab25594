#pragma once
// Reads H.264 back with an independent decoder: the ffmpeg program, run with a time bound.

#include <cstdint>
#include <vector>

namespace platform::video::testing {

// The first picture of an Annex B elementary stream as packed RGB (3 bytes a pixel); empty when
// ffmpeg decodes nothing of that size.
std::vector<uint8_t> decodeFirstPictureRGB(const std::vector<uint8_t>& annexB, int width, int height);

}  // namespace platform::video::testing
