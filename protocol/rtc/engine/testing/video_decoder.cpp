#include "protocol/rtc/engine/testing/video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <cstdarg>

namespace talpontiq::rtc::testing {

namespace {
// FFmpeg reports some damage only in its log; every decoder here counts it.
std::atomic<int> decoderErrors{0};

void countErrors(void*, int level, const char*, va_list) {
  if (level <= AV_LOG_ERROR) ++decoderErrors;
}
}  // namespace

H264Decoder::H264Decoder(int width, int height) : width_(width), height_(height) {
  av_log_set_callback(countErrors);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (ctx_) {
    ctx_->thread_count = 1;
    ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx_->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
  }
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
}

H264Decoder::~H264Decoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&ctx_);
}

bool H264Decoder::decode(const std::vector<uint8_t>& unit) {
  if (!ready()) return false;
  std::vector<uint8_t> padded(unit);
  padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  packet_->data = padded.data();
  packet_->size = static_cast<int>(unit.size());
  decoderErrors = 0;
  if (avcodec_send_packet(ctx_, packet_) < 0) return false;
  if (avcodec_receive_frame(ctx_, frame_) < 0) return false;
  const bool whole = frame_->decode_error_flags == 0 && frame_->width == width_ && frame_->height == height_;
  av_frame_unref(frame_);
  return whole && decoderErrors == 0;
}

ReceivedVideo::Result ReceivedVideo::feed(const rtc_event::MediaData& frame) {
  if (!frame.contiguous) broken_ = true;
  if (broken_ && !frame.keyframe) return Result::Skipped;
  broken_ = false;
  if (decoder_.decode(frame.data)) return Result::Decoded;
  // A decoder that failed once is not trusted until the next keyframe.
  broken_ = true;
  return Result::Failed;
}

}  // namespace talpontiq::rtc::testing
