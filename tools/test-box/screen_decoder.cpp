#include "tools/test-box/screen_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

namespace tal::testbox {

ScreenDecoder::ScreenDecoder() {
  if (const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264)) {
    context_ = avcodec_alloc_context3(codec);
    // One thread: a picture comes out for the unit that carried it, not a few units later.
    if (context_ != nullptr) context_->thread_count = 1;
    if (context_ != nullptr && avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
  }
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  last_ = av_frame_alloc();
}

ScreenDecoder::~ScreenDecoder() {
  av_frame_free(&last_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

namespace {

int lumaLevels(const AVFrame& f) {
  std::set<uint8_t> levels;
  for (int y = 0; y < f.height; y += std::max(1, f.height / 32)) {
    for (int x = 0; x < f.width; x += std::max(1, f.width / 32)) {
      levels.insert(f.data[0][static_cast<ptrdiff_t>(y) * f.linesize[0] + x]);
    }
  }
  return static_cast<int>(levels.size());
}

// A hash of a coarse grid of luma samples: what tells a changed picture from a repeat.
uint64_t signature(const AVFrame& f) {
  uint64_t h = 1469598103934665603ull;
  for (int y = 0; y < f.height; y += std::max(1, f.height / 64)) {
    for (int x = 0; x < f.width; x += std::max(1, f.width / 64)) {
      h = (h ^ f.data[0][static_cast<ptrdiff_t>(y) * f.linesize[0] + x]) * 1099511628211ull;
    }
  }
  return h;
}

uint64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

bool ScreenDecoder::decode(std::span<const uint8_t> unit) {
  std::lock_guard lock(mutex_);
  if (context_ == nullptr || packet_ == nullptr || frame_ == nullptr || unit.empty()) {
    ++stats_.refused;
    return false;
  }
  if (av_new_packet(packet_, static_cast<int>(unit.size())) < 0) return false;
  std::copy(unit.begin(), unit.end(), packet_->data);
  const int sent = avcodec_send_packet(context_, packet_);
  av_packet_unref(packet_);
  if (sent < 0) {
    ++stats_.refused;
    return false;
  }
  while (avcodec_receive_frame(context_, frame_) == 0) {
    ++stats_.decoded;
    stats_.width = frame_->width;
    stats_.height = frame_->height;
    if (frame_->format == AV_PIX_FMT_YUV420P || frame_->format == AV_PIX_FMT_YUVJ420P) {
      stats_.lumaLevels = lumaLevels(*frame_);
      if (const uint64_t sig = signature(*frame_); sig != signature_) {
        signature_ = sig;
        Change c{monotonicNanos(), 0, 0};
        int low = 255, high = 0, sum = 0, count = 0;
        const int cx = frame_->width / 8, cy = frame_->height / 8;
        for (int y = std::max(0, cy - 8); y < std::min(frame_->height, cy + 8); ++y) {
          for (int x = std::max(0, cx - 8); x < std::min(frame_->width, cx + 8); ++x) {
            const int v = frame_->data[0][static_cast<ptrdiff_t>(y) * frame_->linesize[0] + x];
            low = std::min(low, v);
            high = std::max(high, v);
            sum += v;
            ++count;
          }
        }
        c.probeMean = count > 0 ? sum / count : 0;
        c.probeSpread = count > 0 ? high - low : 0;
        changes_.push_back(c);
        if (changes_.size() > 256) changes_.erase(changes_.begin());
      }
    }
    av_frame_unref(last_);
    av_frame_move_ref(last_, frame_);
  }
  return true;
}

ScreenDecoder::Picture ScreenDecoder::picture() const {
  std::lock_guard lock(mutex_);
  return stats_;
}

std::vector<ScreenDecoder::Change> ScreenDecoder::changesSince(uint64_t sinceNanos) const {
  std::lock_guard lock(mutex_);
  std::vector<Change> out;
  for (const auto& c : changes_) {
    if (c.monotonicNanos > sinceNanos) out.push_back(c);
  }
  return out;
}

bool ScreenDecoder::writePng(const std::string& path, std::string& why) const {
  std::lock_guard lock(mutex_);
  if (last_ == nullptr || last_->width <= 0 || last_->height <= 0) {
    why = "no picture decoded";
    return false;
  }
  const int w = last_->width, h = last_->height;
  const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (png == nullptr) {
    why = "no PNG encoder";
    return false;
  }
  AVCodecContext* enc = avcodec_alloc_context3(png);
  AVFrame* rgb = av_frame_alloc();
  AVPacket* out = av_packet_alloc();
  SwsContext* sws = sws_getContext(w, h, static_cast<AVPixelFormat>(last_->format), w, h, AV_PIX_FMT_RGB24,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  bool ok = false;
  if (enc != nullptr && rgb != nullptr && out != nullptr && sws != nullptr) {
    enc->width = w;
    enc->height = h;
    enc->pix_fmt = AV_PIX_FMT_RGB24;
    enc->time_base = AVRational{1, 25};
    rgb->format = AV_PIX_FMT_RGB24;
    rgb->width = w;
    rgb->height = h;
    if (avcodec_open2(enc, png, nullptr) == 0 && av_frame_get_buffer(rgb, 0) == 0) {
      sws_scale(sws, last_->data, last_->linesize, 0, h, rgb->data, rgb->linesize);
      if (avcodec_send_frame(enc, rgb) == 0 && avcodec_receive_packet(enc, out) == 0) {
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
          ok = std::fwrite(out->data, 1, static_cast<size_t>(out->size), f) == static_cast<size_t>(out->size);
          ok = (std::fclose(f) == 0) && ok;
        }
        if (!ok) why = "cannot write " + path;
      } else {
        why = "PNG encoding failed";
      }
    } else {
      why = "PNG encoder did not open";
    }
  } else {
    why = "out of memory";
  }
  sws_freeContext(sws);
  av_packet_free(&out);
  av_frame_free(&rgb);
  avcodec_free_context(&enc);
  return ok;
}

}  // namespace tal::testbox
