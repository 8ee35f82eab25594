// A lossy run of the 1080p clip both ways: every frame an application would decode (in sequence
// from a keyframe, starting again at the next keyframe after a frame that is not contiguous)
// decodes without an error in FFmpeg's H.264 decoder.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <cstdarg>

#include "protocol/rtc/engine/rtc.h"
#include "protocol/rtc/engine/testing/engine_pair.h"

namespace talpontiq::rtc {
namespace {

using testing::SimEnginePair;

constexpr int64_t kMs = kNanosPerMilli;

std::atomic<int> decoderErrors{0};

void countErrors(void*, int level, const char*, va_list) {
  if (level <= AV_LOG_ERROR) ++decoderErrors;
}

class Decoder {
 public:
  Decoder() {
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
  ~Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&ctx_);
  }
  bool ready() const { return ctx_ && packet_ && frame_; }

  // One access unit in, one whole picture out, and nothing the decoder complained about.
  bool decode(const std::vector<uint8_t>& unit) {
    std::vector<uint8_t> padded(unit);
    padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded.data();
    packet_->size = static_cast<int>(unit.size());
    decoderErrors = 0;
    if (avcodec_send_packet(ctx_, packet_) < 0) return false;
    if (avcodec_receive_frame(ctx_, frame_) < 0) return false;
    const bool whole = frame_->decode_error_flags == 0 && frame_->width == 1920 && frame_->height == 1080;
    av_frame_unref(frame_);
    return whole && decoderErrors == 0;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

TEST(RtcDecode, EveryFrameHandedOutInSequenceDecodesInATenPercentLossyRun) {
  av_log_set_callback(countErrors);
  // The client's default window (30 packets) gives up a 1080p keyframe with any loss before its
  // retransmission can arrive; here it holds as many packets as the box's, so both sides see most
  // of the clip.
  auto client = testing::clientConfig();
  client.videoReorderWindow = testing::boxConfig().videoReorderWindow;
  SimEnginePair pair(client, testing::boxConfig(),
                     testing::LinkConditions{.loss = 0.10, .delayNanos = 20 * kMs, .jitterNanos = 5 * kMs, .seed = 11});
  ASSERT_TRUE(
      pair.runUntil([&] { return pair.client().connected() && pair.box().connected() && pair.client().channel(); },
                    30 * kNanosPerSecond));
  const auto& units = testing::fixtureAccessUnits();
  const auto& mids = pair.mids();
  constexpr size_t kLoops = 6;
  for (size_t i = 0; i < kLoops * units.size(); ++i) {
    const auto& unit = units[i % units.size()].bytes;
    const MediaTime t{i * 3000, 90000};
    ASSERT_TRUE(pair.client().rtc->writer(mids.screen)->write(102, pair.now(), t, unit));
    ASSERT_TRUE(pair.box().rtc->writer(mids.camera)->write(102, pair.now(), t, unit));
    pair.drainBoth();
    pair.advance(33 * kMs);
  }
  pair.advance(3 * kNanosPerSecond);

  for (auto* side : {&pair.box(), &pair.client()}) {
    SCOPED_TRACE(side == &pair.box() ? "box" : "client");
    Decoder decoder;
    ASSERT_TRUE(decoder.ready());
    size_t handedOut = 0, decoded = 0;
    bool broken = true;  // until a keyframe
    for (const auto& f : side->all<rtc_event::MediaData>()) {
      if (f.kind != MediaKind::Video) continue;
      ++handedOut;
      if (!f.contiguous) broken = true;
      if (broken && !f.keyframe) continue;
      broken = false;
      EXPECT_TRUE(decoder.decode(f.data))
          << "frame at " << f.rtpTime << (f.keyframe ? ", a keyframe" : "") << (f.contiguous ? ", contiguous" : "");
      ++decoded;
    }
    // Retransmission repairs most of the loss: most of the clip is seen.
    EXPECT_GE(handedOut, kLoops * units.size() / 2);
    EXPECT_GE(decoded, kLoops * units.size() / 3);
  }
  av_log_set_callback(av_log_default_callback);
}

}  // namespace
}  // namespace talpontiq::rtc
