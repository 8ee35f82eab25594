#pragma once
// The H.264 input of the FFmpeg movie writer: libx264 set up for a real-time camera track, and the
// aspect-fill crop applied to each picture before it is scaled.

#include <string>

#include "platform/media/h264_video_settings.h"

struct AVCodecContext;

namespace platform::media {

bool canApplyH264(const H264VideoSettings& s);

// The centred part of a srcW × srcH picture that has the aspect of dstW × dstH; its origin and size
// even, so 4:2:0 chroma stays aligned.
struct AspectCrop {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const AspectCrop&) const = default;
};
AspectCrop aspectFillCrop(int srcW, int srcH, int dstW, int dstH);

// Opens libx264 on `c` (size, time base and colour already set by the caller); an error text, or empty.
std::string openH264Encoder(AVCodecContext* c, const H264VideoSettings& s);

}  // namespace platform::media
