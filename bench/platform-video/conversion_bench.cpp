// One 1920×1080 window picture (B, G, R, unused) to NV12: our BT.709 video-range conversion beside
// libyuv's ARGBToNV12 (BT.601, hand-tuned SIMD: the speed to match) and libswscale's BT.709 path
// (bilinear, what the grabber used before).
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}
#include <libyuv/convert_from_argb.h>

#include <random>
#include <vector>

#include "platform/video/nv12_conversion.h"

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

}  // namespace
