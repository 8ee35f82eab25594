#include "platform/media/ffmpeg_h264_input.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace platform::media {

namespace {

std::string averror(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

int even(int64_t v) { return static_cast<int>(v & ~int64_t{1}); }

}  // namespace

bool canApplyH264(const H264VideoSettings& s) {
  return s.width >= 16 && s.height >= 16 && s.width <= 4096 && s.height <= 4096 && s.width % 2 == 0 &&
         s.height % 2 == 0 && s.averageBitRate > 0 && s.expectedSourceFrameRate >= 1 && s.maxKeyFrameInterval >= 1 &&
         std::isfinite(s.maxKeyFrameIntervalDuration) && !s.allowFrameReordering;
}

AspectCrop aspectFillCrop(int srcW, int srcH, int dstW, int dstH) {
  if (srcW <= 0 || srcH <= 0 || dstW <= 0 || dstH <= 0) return {};
  // Compare srcW/srcH with dstW/dstH without rounding.
  const int64_t left = int64_t{srcW} * dstH;
  const int64_t right = int64_t{dstW} * srcH;
  int w = srcW, h = srcH;
  if (left > right) {
    w = std::max(2, even((right + dstH / 2) / dstH));  // too wide: keep the height
  } else if (left < right) {
    h = std::max(2, even((left + dstW / 2) / dstW));  // too tall: keep the width
  }
  w = std::min(w, srcW);
  h = std::min(h, srcH);
  return AspectCrop{even((srcW - w) / 2), even((srcH - h) / 2), w, h};
}

std::string openH264Encoder(AVCodecContext* c, const H264VideoSettings& s) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) return "no libx264 encoder";
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  const int fps = static_cast<int>(std::clamp<int64_t>(s.expectedSourceFrameRate, 1, 1000));
  c->framerate = AVRational{fps, 1};
  // Key frames at most maxKeyFrameInterval frames or the interval's duration at the expected rate.
  const int64_t byDuration =
      std::max<int64_t>(1, static_cast<int64_t>(std::floor(s.maxKeyFrameIntervalDuration * static_cast<double>(fps))));
  c->gop_size = static_cast<int>(std::min<int64_t>({s.maxKeyFrameInterval, byDuration, 1 << 20}));
  c->max_b_frames = 0;
  c->bit_rate = s.averageBitRate;
  // A one-second buffer keeps the rate near its average within each fragment.
  c->rc_max_rate = s.averageBitRate * 2;
  c->rc_buffer_size = static_cast<int>(std::min<int64_t>(s.averageBitRate * 2, INT32_MAX));
  AVDictionary* options = nullptr;
  av_dict_set(&options, "preset", "veryfast", 0);
  av_dict_set(&options, "profile", "high", 0);
  // No look-ahead or frame threads holding pictures back: each picture is coded as it comes.
  av_dict_set(&options, "tune", "zerolatency", 0);
  av_dict_set(&options, "forced-idr", "1", 0);
  av_dict_set(&options, "x264-params", fmt::format("bframes=0:keyint={}:scenecut=0", c->gop_size).c_str(), 0);
  const int r = avcodec_open2(c, codec, &options);
  av_dict_free(&options);
  if (r < 0) return "cannot open the H.264 encoder: " + averror(r);
  return {};
}

}  // namespace platform::media
