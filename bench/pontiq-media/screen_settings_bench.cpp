// Which x264 settings a presented screen needs: ten seconds of 1080p30 through H264Encoder at the session's
// rate limits (4,000,000 bit/s on average, at most 750,000 bytes in a second), for x264's two fastest presets
// and for ultrafast with the settings that matter for screen content put back one by one. Two clips, made
// the way the window capture hands them over (BGRX converted to '420v'):
// - bars: the test client's eight colour bars moving by a sixth of a bar 30 times a second (the main job's
//   window);
// - text: a page of 9-point DejaVu Sans (about 12 pixels a line) scrolling up by 4 pixels a picture.
// Each picture is encoded alone (the one before has come out), decoded by FFmpeg's H.264 decoder and compared
// with the picture encoded: SSIM over 8×8 windows on a 4-pixel grid, luma and ffmpeg's all-plane mean
// (4 luma : 1 : 1). CPU is the encoder's threads' alone (the process's less the benchmark's own thread, which
// makes, decodes and compares the pictures), per second of video. The encode time is from the hand-over to
// the unit coming out.
//
// Run the rounds interleaved: --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/video/nv12_conversion.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video/x264_compression.h"
#include "pontiq/media/screen/h264_encoder.h"

namespace {

using namespace pontiq::media;
namespace video = platform::video;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPictures = 300;
constexpr int kScrollPerPicture = 4;

struct Candidate {
  const char* name;
  video::X264CompressionBackend::Options options;
};

// Ultrafast differs from superfast (with zero-latency tuning and the Baseline profile) in five settings:
// 4x4 intra prediction (superfast's partitions, in I and P pictures), sub-pixel motion search (subme 1),
// adaptive quantisation, the deblocking filter and scene-cut detection. x264 takes the intra partitions of I
// pictures from the preset alone, so "ultrafast with …" is superfast with the rest turned off (partitions
// "none" keeps 4x4 intra prediction in I pictures only). "ultrafast+i4x4+scenecut" is the backend's default.
const std::vector<Candidate>& candidates() {
  using P = std::vector<std::pair<std::string, std::string>>;
  static const std::vector<Candidate> all{
      {"ultrafast", {"ultrafast", 2, {}}},
      {"ultrafast+i4x4-in-I-only",
       {"superfast", 2,
        P{{"partitions", "none"}, {"subme", "0"}, {"aq-mode", "0"}, {"no-deblock", "1"}, {"scenecut", "0"}}}},
      {"ultrafast+i4x4", {"superfast", 2, P{{"subme", "0"}, {"aq-mode", "0"}, {"no-deblock", "1"}, {"scenecut", "0"}}}},
      {"ultrafast+i4x4+scenecut", {"superfast", 2, P{{"subme", "0"}, {"aq-mode", "0"}, {"no-deblock", "1"}}}},
      {"ultrafast+i4x4+deblock", {"superfast", 2, P{{"subme", "0"}, {"aq-mode", "0"}, {"scenecut", "0"}}}},
      {"ultrafast+i4x4+aq", {"superfast", 2, P{{"subme", "0"}, {"no-deblock", "1"}, {"scenecut", "0"}}}},
      {"ultrafast+i4x4+deblock+aq", {"superfast", 2, P{{"subme", "0"}, {"scenecut", "0"}}}},
      {"ultrafast+i4x4+deblock+aq+scenecut", {"superfast", 2, P{{"subme", "0"}}}},
      {"superfast", {"superfast", 2, {}}},
  };
  return all;
}

// BGRX pixels of one picture, with their row stride.
struct Bgrx {
  const uint8_t* data;
  size_t stride;
};

// The test client's bars at 30 pictures a second: eight bars over 48 positions, moved left one position a
// picture.
class BarsClip {
 public:
  BarsClip() : pixels_(static_cast<size_t>(kWidth) * kHeight * 4) {}
  Bgrx picture(int index) {
    static constexpr uint32_t kColours[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                            0xff00ff, 0xff0000, 0x0000ff, 0x000000};
    constexpr int kSteps = 6, kTotal = 8 * kSteps;
    std::vector<uint32_t> row(kWidth);
    for (int c = 0; c < 8; ++c) {
      const int from = ((c * kSteps - index) % kTotal + kTotal) % kTotal;
      for (int p = from; p < from + kSteps; ++p) {
        const int q = p % kTotal;
        std::fill(row.begin() + kWidth * q / kTotal, row.begin() + kWidth * (q + 1) / kTotal, kColours[c]);
      }
    }
    for (int y = 0; y < kHeight; ++y) {
      std::memcpy(pixels_.data() + static_cast<size_t>(y) * kWidth * 4, row.data(), kWidth * 4);
    }
    return {pixels_.data(), kWidth * 4};
  }

 private:
  std::vector<uint8_t> pixels_;
};

// A page of small text, tall enough for the whole scroll, drawn once by Pango; each picture is a window into it.
class TextClip {
 public:
  TextClip() {
    const int height = kHeight + kPictures * kScrollPerPicture;
    surface_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, height);
    cairo_t* cr = cairo_create(surface_);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans 9");
    pango_layout_set_font_description(layout, font);
    pango_layout_set_width(layout, (kWidth - 160) * PANGO_SCALE);
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
    pango_layout_set_text(layout, words(height).c_str(), -1);
    cairo_move_to(cr, 80, 40);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_flush(surface_);
  }
  ~TextClip() { cairo_surface_destroy(surface_); }
  TextClip(const TextClip&) = delete;
  TextClip& operator=(const TextClip&) = delete;

  Bgrx picture(int index) const {
    const auto stride = static_cast<size_t>(cairo_image_surface_get_stride(surface_));
    const uint8_t* top =
        cairo_image_surface_get_data(surface_) + stride * static_cast<size_t>(index * kScrollPerPicture);
    return {top, stride};
  }

 private:
  // Paragraphs of made-up words, enough to fill a page of that height.
  static std::string words(int height) {
    static const char* const kWords[] = {
        "the",     "screen",  "meeting", "window", "shared",  "room",    "of",       "and",     "a",
        "display", "picture", "encoder", "to",     "with",    "rate",    "keyframe", "latency", "in",
        "network", "text",    "scroll",  "page",   "between", "reading", "moves",    "value",   "for",
        "quickly", "section", "table",   "figure", "number",  "is",      "clear",    "small",   "font"};
    std::string text;
    uint32_t seed = 12345;
    const size_t lines = static_cast<size_t>(height) / 14 + 8;
    for (size_t paragraph = 0; text.size() < lines * 200; ++paragraph) {
      const int count = 60 + static_cast<int>(paragraph % 5) * 40;
      for (int w = 0; w < count; ++w) {
        seed = seed * 1664525u + 1013904223u;
        std::string word = kWords[(seed >> 8) % std::size(kWords)];
        if (w == 0 || (seed >> 20) % 13 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        text += word;
        text += (seed >> 24) % 9 == 0 ? ". " : (seed >> 24) % 11 == 0 ? ", " : " ";
      }
      text += "\n\n";
    }
    return text;
  }

  cairo_surface_t* surface_ = nullptr;
};

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Mean SSIM of two planes (8-bit samples `step` apart in a row) over 8×8 windows on a 4-sample grid, with the
// constants x264 and ffmpeg use.
double ssim(const uint8_t* a, size_t aStride, size_t aStep, const uint8_t* b, size_t bStride, size_t bStep, int width,
            int height) {
  const int bw = width / 4, bh = height / 4;
  struct Sums {
    int64_t s1 = 0, s2 = 0, ss = 0, s12 = 0;
  };
  std::vector<Sums> blocks(static_cast<size_t>(bw) * static_cast<size_t>(bh));
  for (int by = 0; by < bh; ++by) {
    for (int bx = 0; bx < bw; ++bx) {
      Sums s;
      for (int y = by * 4; y < by * 4 + 4; ++y) {
        for (int x = bx * 4; x < bx * 4 + 4; ++x) {
          const int64_t p = a[static_cast<size_t>(y) * aStride + static_cast<size_t>(x) * aStep];
          const int64_t q = b[static_cast<size_t>(y) * bStride + static_cast<size_t>(x) * bStep];
          s.s1 += p;
          s.s2 += q;
          s.ss += p * p + q * q;
          s.s12 += p * q;
        }
      }
      blocks[static_cast<size_t>(by * bw + bx)] = s;
    }
  }
  constexpr double c1 = .01 * .01 * 255 * 255 * 64, c2 = .03 * .03 * 255 * 255 * 64 * 63;
  double total = 0;
  int windows = 0;
  for (int by = 0; by + 1 < bh; ++by) {
    for (int bx = 0; bx + 1 < bw; ++bx) {
      Sums w;
      for (const auto& s :
           {blocks[static_cast<size_t>(by * bw + bx)], blocks[static_cast<size_t>(by * bw + bx + 1)],
            blocks[static_cast<size_t>((by + 1) * bw + bx)], blocks[static_cast<size_t>((by + 1) * bw + bx + 1)]}) {
        w.s1 += s.s1;
        w.s2 += s.s2;
        w.ss += s.ss;
        w.s12 += s.s12;
      }
      const auto s1 = static_cast<double>(w.s1), s2 = static_cast<double>(w.s2);
      const double vars = static_cast<double>(w.ss) * 64 - s1 * s1 - s2 * s2;
      const double covar = static_cast<double>(w.s12) * 64 - s1 * s2;
      total += (2 * s1 * s2 + c1) * (2 * covar + c2) / ((s1 * s1 + s2 * s2 + c1) * (vars + c2));
      ++windows;
    }
  }
  return windows == 0 ? 1 : total / windows;
}

// FFmpeg's H.264 decoder on the calling thread, one picture out for each unit in.
class Decoder {
 public:
  Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_ = avcodec_alloc_context3(codec);
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context_, codec, nullptr) < 0) {
      avcodec_free_context(&context_);
    }
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
  }
  ~Decoder() {
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&context_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  bool ready() const { return context_ != nullptr; }

  // The decoded picture (planar 4:2:0), or none.
  const AVFrame* decode(const std::vector<uint8_t>& unit) {
    av_frame_unref(frame_);
    packet_->data = const_cast<uint8_t*>(unit.data());  // the decoder only reads a packet it does not own
    packet_->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(context_, packet_) < 0) return nullptr;
    if (avcodec_receive_frame(context_, frame_) < 0) return nullptr;
    if (frame_->width != kWidth || frame_->height != kHeight || frame_->format != AV_PIX_FMT_YUV420P) return nullptr;
    return frame_;
  }

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
};

void screenSettings(benchmark::State& state, bool text, const Candidate& candidate) {
  static BarsClip bars;
  static const TextClip page;
  for (auto _ : state) {
    video::X264CompressionBackend backend(candidate.options);
    std::mutex mu;
    std::vector<EncodedUnit> units;
    std::chrono::steady_clock::time_point handedOver, cameOut;
    size_t drops = 0;
    auto encoder = H264Encoder::make(
        backend, H264Encoder::Settings(kWidth, kHeight),
        [&](EncodedUnit u) {
          std::lock_guard lock(mu);
          cameOut = std::chrono::steady_clock::now();
          units.push_back(std::move(u));
        },
        [&](const std::string&) {
          std::lock_guard lock(mu);
          ++drops;
        });
    if (!encoder) return state.SkipWithError(encoder.error().description().c_str());
    Decoder decoder;
    if (!decoder.ready()) return state.SkipWithError("no H.264 decoder");
    double encoderCpu = 0, lumaSsim = 0, allSsim = 0;
    size_t bytes = 0, decoded = 0;
    std::vector<double> encodeMs;
    for (int i = 0; i < kPictures; ++i) {
      const Bgrx source = text ? page.picture(i) : bars.picture(i);
      auto picture = video::PixelBuffer::make(video::PixelFormat::k420v, kWidth, kHeight);
      video::convertBGRXToNV12(source.data, source.stride, kWidth, kHeight, picture->planeData(0),
                               picture->plane(0).bytesPerRow, picture->planeData(1), picture->plane(1).bytesPerRow);
      const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), own = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      handedOver = std::chrono::steady_clock::now();
      (void)(*encoder)->encode(picture, static_cast<uint64_t>(i) * 1'000'000'000 / 30, i == 0);
      (*encoder)->flush();
      encoderCpu += (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process) - (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - own);
      std::vector<EncodedUnit> out;
      {
        std::lock_guard lock(mu);
        out.swap(units);
        if (!out.empty()) encodeMs.push_back(std::chrono::duration<double, std::milli>(cameOut - handedOver).count());
      }
      for (const auto& unit : out) {
        bytes += unit.annexB.size();
        const AVFrame* frame = decoder.decode(unit.annexB);
        if (!frame) continue;
        ++decoded;
        const auto& y = picture->plane(0);
        const auto& cbcr = picture->plane(1);
        const double sy = ssim(picture->planeData(0), y.bytesPerRow, 1, frame->data[0],
                               static_cast<size_t>(frame->linesize[0]), 1, kWidth, kHeight);
        const double scb = ssim(picture->planeData(1), cbcr.bytesPerRow, 2, frame->data[1],
                                static_cast<size_t>(frame->linesize[1]), 1, kWidth / 2, kHeight / 2);
        const double scr = ssim(picture->planeData(1) + 1, cbcr.bytesPerRow, 2, frame->data[2],
                                static_cast<size_t>(frame->linesize[2]), 1, kWidth / 2, kHeight / 2);
        lumaSsim += sy;
        allSsim += (4 * sy + scb + scr) / 6;
      }
    }
    (*encoder)->invalidate();
    if (decoded != kPictures) return state.SkipWithError("a picture was dropped or not decoded");
    std::sort(encodeMs.begin(), encodeMs.end());
    state.SetIterationTime(encoderCpu);
    state.counters["encode_cpu_s_per_s"] = encoderCpu / (kPictures / 30.0);
    state.counters["ssim_y"] = lumaSsim / kPictures;
    state.counters["ssim_all"] = allSsim / kPictures;
    state.counters["kbit_per_s"] = static_cast<double>(bytes) * 8 / 1000 / (kPictures / 30.0);
    state.counters["encode_ms_median"] = encodeMs[encodeMs.size() / 2];
    state.counters["drops"] = static_cast<double>(drops);
  }
}

const bool kRegistered = [] {
  for (int clip = 0; clip < 2; ++clip) {
    for (size_t c = 0; c < candidates().size(); ++c) {
      const std::string name =
          std::string("BM_ScreenSettings1080p30/") + (clip == 0 ? "bars/" : "text/") + candidates()[c].name;
      benchmark::RegisterBenchmark(
          name.c_str(), [clip, c](benchmark::State& state) { screenSettings(state, clip == 1, candidates()[c]); })
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
