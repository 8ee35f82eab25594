#pragma once
// Received video checked the way an application would use it, with FFmpeg's H.264 decoder set to
// fail on any error it notices (AV_EF_EXPLODE). Tests and the soak benchmark share it.

#include <cstdint>
#include <vector>

#include "protocol/rtc/engine/rtc.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace talpontiq::rtc::testing {

class H264Decoder {
 public:
  H264Decoder(int width = 1920, int height = 1080);
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;
  bool ready() const { return ctx_ && packet_ && frame_; }

  // One access unit in, one whole picture of the expected size out, and nothing the decoder
  // complained about.
  bool decode(const std::vector<uint8_t>& unit);

 private:
  int width_, height_;
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

// Decodes in sequence from a keyframe, and starts again at the next keyframe after a frame that
// is not contiguous (something before it was lost).
class ReceivedVideo {
 public:
  enum class Result : uint8_t { Decoded, Skipped, Failed };
  bool ready() const { return decoder_.ready(); }
  Result feed(const rtc_event::MediaData& frame);

 private:
  H264Decoder decoder_;
  bool broken_ = true;  // until a keyframe
};

}  // namespace talpontiq::rtc::testing
