#pragma once
// An input that compresses the pixel buffers appended to it as H.264 at an average bit rate. Pictures
// of any size are scaled to fill the coded size, cropping what overflows its aspect (aspect fill).
// Colour primaries, transfer function and Y'CbCr matrix are BT.709.

#include <cstdint>

namespace platform::media {

enum class H264Profile { kHighAutoLevel };

struct H264VideoSettings {
  int width = 1280;
  int height = 720;
  H264Profile profile = H264Profile::kHighAutoLevel;
  int64_t averageBitRate = 1'500'000;  // bits per second
  int64_t expectedSourceFrameRate = 30;
  int64_t maxKeyFrameInterval = 60;           // frames
  double maxKeyFrameIntervalDuration = 2.0;   // seconds
  bool allowFrameReordering = false;
  bool operator==(const H264VideoSettings&) const = default;
};

}  // namespace platform::media
