// One 1920×1080 window picture (B, G, R, unused) to NV12: our BT.709 video-range conversion beside
// libyuv's ARGBToNV12 (BT.601, hand-tuned SIMD: the speed to match) and libswscale's BT.709 path
// (bilinear, what the grabber used before). The take's picture ('RGhA') to the encoder's 10-bit planar
// 4:2:0: our one pass beside what the movie writer did before (the half floats widened to 16-bit RGBA,
// then libswscale); and the capture's BGRX rows to 'RGhA' beside the table it used before.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv/convert_from_argb.h>

#include <random>
#include <vector>

#include "platform/media/half_float.h"
#include "platform/video/nv12_conversion.h"
#include "platform/video/pixel_buffer.h"
#include "platform/video/planar_conversion.h"
#include "platform/video/rgha_conversion.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

struct Frame {
  std::vector<uint8_t> bgrx = std::vector<uint8_t>(size_t{kWidth} * kHeight * 4);
  std::vector<uint8_t> y = std::vector<uint8_t>(size_t{kWidth} * kHeight);
  std::vector<uint8_t> cbcr = std::vector<uint8_t>(size_t{kWidth} * kHeight / 2);
  Frame() {
    std::mt19937 rng(7);
    for (auto& b : bgrx) b = static_cast<uint8_t>(rng());
  }
};

void BM_OursBT709(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    platform::video::convertBGRXToNV12(f.bgrx.data(), kWidth * 4, kWidth, kHeight, f.y.data(), kWidth, f.cbcr.data(),
                                       kWidth);
    benchmark::DoNotOptimize(f.y.data());
  }
}
BENCHMARK(BM_OursBT709)->Unit(benchmark::kMicrosecond);

void BM_LibyuvARGBToNV12(benchmark::State& state) {
  Frame f;
  for (auto _ : state) {
    libyuv::ARGBToNV12(f.bgrx.data(), kWidth * 4, f.y.data(), kWidth, f.cbcr.data(), kWidth, kWidth, kHeight);
    benchmark::DoNotOptimize(f.y.data());
  }
}
BENCHMARK(BM_LibyuvARGBToNV12)->Unit(benchmark::kMicrosecond);

void BM_LibswscaleBT709(benchmark::State& state) {
  Frame f;
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_BGR0, kWidth, kHeight, AV_PIX_FMT_NV12, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const uint8_t* src[4] = {f.bgrx.data(), nullptr, nullptr, nullptr};
  const int srcStride[4] = {kWidth * 4, 0, 0, 0};
  uint8_t* dst[4] = {f.y.data(), f.cbcr.data(), nullptr, nullptr};
  const int dstStride[4] = {kWidth, kWidth, 0, 0};
  for (auto _ : state) {
    sws_scale(sws, src, srcStride, 0, kHeight, dst, dstStride);
    benchmark::DoNotOptimize(f.y.data());
  }
  sws_freeContext(sws);
}
BENCHMARK(BM_LibswscaleBT709)->Unit(benchmark::kMicrosecond);

// A window picture as the capture writes it, and the encoder's planes.
struct TakeFrame {
  std::shared_ptr<platform::video::PixelBuffer> rgha =
      platform::video::PixelBuffer::make(platform::video::PixelFormat::kRGhA, kWidth, kHeight);
  std::vector<uint16_t> y = std::vector<uint16_t>(size_t{kWidth} * kHeight);
  std::vector<uint16_t> cb = std::vector<uint16_t>(size_t{kWidth} * kHeight / 4);
  std::vector<uint16_t> cr = std::vector<uint16_t>(size_t{kWidth} * kHeight / 4);
  TakeFrame() {
    Frame f;
    for (int row = 0; row < kHeight; ++row) {
      platform::video::convertBGRXRowToRGhA(f.bgrx.data() + size_t{kWidth} * 4 * row, kWidth,
                                            rgha->row(0, row).data());
    }
  }
};

void BM_OursRGhAToYUV420P10(benchmark::State& state) {
  TakeFrame f;
  const platform::video::PlanarYCbCr out{reinterpret_cast<uint8_t*>(f.y.data()), kWidth * 2,
                                         reinterpret_cast<uint8_t*>(f.cb.data()), kWidth,
                                         reinterpret_cast<uint8_t*>(f.cr.data()), kWidth};
  for (auto _ : state) {
    platform::video::convertRGhAToYUV420P10(f.rgha->planeData(0), f.rgha->plane(0).bytesPerRow, kWidth, kHeight, out);
    benchmark::DoNotOptimize(f.y.data());
  }
}
BENCHMARK(BM_OursRGhAToYUV420P10)->Unit(benchmark::kMicrosecond);

void BM_WriterBeforeRGhAThroughRGBA64AndLibswscale(benchmark::State& state) {
  TakeFrame f;
  std::vector<uint8_t> rgba64(size_t{kWidth} * kHeight * 8);
  SwsContext* sws = sws_getContext(kWidth, kHeight, AV_PIX_FMT_RGBA64LE, kWidth, kHeight, AV_PIX_FMT_YUV420P10LE,
                                   SWS_BILINEAR, nullptr, nullptr, nullptr);
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  const uint8_t* src[4] = {rgba64.data(), nullptr, nullptr, nullptr};
  const int srcStride[4] = {kWidth * 8, 0, 0, 0};
  uint8_t* dst[4] = {reinterpret_cast<uint8_t*>(f.y.data()), reinterpret_cast<uint8_t*>(f.cb.data()),
                     reinterpret_cast<uint8_t*>(f.cr.data()), nullptr};
  const int dstStride[4] = {kWidth * 2, kWidth, kWidth, 0};
  for (auto _ : state) {
    platform::media::convertRGhAToRGBA64(*f.rgha, rgba64.data(), size_t{kWidth} * 8);
    sws_scale(sws, src, srcStride, 0, kHeight, dst, dstStride);
    benchmark::DoNotOptimize(f.y.data());
  }
  sws_freeContext(sws);
}
BENCHMARK(BM_WriterBeforeRGhAThroughRGBA64AndLibswscale)->Unit(benchmark::kMicrosecond);

void BM_CaptureBGRXRowsToRGhA(benchmark::State& state) {
  Frame f;
  std::vector<uint8_t> rgha(size_t{kWidth} * kHeight * 8);
  const bool portable = state.range(0) == 0;
  for (auto _ : state) {
    for (int row = 0; row < kHeight; ++row) {
      const uint8_t* in = f.bgrx.data() + size_t{kWidth} * 4 * row;
      uint8_t* out = rgha.data() + size_t{kWidth} * 8 * row;
      if (portable) {
        platform::video::detail::convertBGRXRowToRGhAPortable(in, kWidth, out);
      } else {
        platform::video::convertBGRXRowToRGhA(in, kWidth, out);
      }
    }
    benchmark::DoNotOptimize(rgha.data());
  }
  state.SetLabel(portable ? "the table (before)" : "AVX2 and F16C");
}
BENCHMARK(BM_CaptureBGRXRowsToRGhA)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
