// Ten seconds of 1080p30 through H264Encoder with the helper's settings (4,000,000 bit/s on
// average, at most 750,000 bytes in one second), for the hardest picture there is (fresh noise
// every picture) and for colour bars sliding sideways. Not a speed goal: each run reports the
// largest one-second window of output bytes (any 30 pictures in a row) and the average rate, and
// fails when a window holds more than the limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <mutex>

#include "platform/video/pixel_buffer.h"
#include "platform/video/x264_compression.h"
#include "pontiq/media/screen/h264_encoder.h"

namespace {

using namespace pontiq::media;
namespace video = platform::video;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kPictures = 10 * kFps;
constexpr size_t kWindowBytes = 750'000;

void fillNoise(video::PixelBuffer& b, uint32_t seed) {
  uint32_t x = seed * 2654435761u + 1;
  for (size_t plane = 0; plane < b.planeCount(); ++plane) {
    for (int y = 0; y < b.plane(plane).height; ++y) {
      for (auto& v : b.row(plane, y)) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<uint8_t>(16 + (x >> 8) % 220);
      }
    }
  }
}

void fillSlidingBars(video::PixelBuffer& b, int index) {
  // Eight bars of a colour each (Y, Cb, Cr), moving 8 samples to the right a picture.
  static constexpr uint8_t kBars[8][3] = {{235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
                                          {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128}};
  const int barWidth = kWidth / 8;
  auto bar = [&](int x) { return ((x + kWidth - (index * 8) % kWidth) % kWidth) / barWidth; };
  for (int y = 0; y < b.plane(0).height; ++y) {
    auto row = b.row(0, y);
    for (int x = 0; x < static_cast<int>(row.size()); ++x) row[static_cast<size_t>(x)] = kBars[bar(x)][0];
  }
  for (int y = 0; y < b.plane(1).height; ++y) {
    auto row = b.row(1, y);
    for (size_t i = 0; i + 1 < row.size(); i += 2) {
      const int x = static_cast<int>(i);  // one CbCr pair covers two luma samples
      row[i] = kBars[bar(x)][1];
      row[i + 1] = kBars[bar(x)][2];
    }
  }
}

void BM_DataRate1080p(benchmark::State& state) {
  const bool noise = state.range(0) == 0;
  size_t largest = 0;
  double average = 0;
  for (auto _ : state) {
    video::X264CompressionBackend backend;
    std::mutex mu;
    std::vector<size_t> sizes;
    auto encoder = H264Encoder::make(
        backend, H264Encoder::Settings(kWidth, kHeight),
        [&](EncodedUnit u) {
          std::lock_guard lock(mu);
          sizes.push_back(u.annexB.size());
        },
        [](const std::string&) {});
    if (!encoder) {
      state.SkipWithError(encoder.error().description().c_str());
      return;
    }
    for (int i = 0; i < kPictures; ++i) {
      auto next = video::PixelBuffer::make(video::PixelFormat::k420v, kWidth, kHeight);
      noise ? fillNoise(*next, static_cast<uint32_t>(i)) : fillSlidingBars(*next, i);
      (void)(*encoder)->encode(next, static_cast<uint64_t>(i) * 1'000'000'000 / kFps, false);
      (*encoder)->flush();
    }
    std::lock_guard lock(mu);
    size_t window = 0, total = 0;
    largest = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      window += sizes[i];
      total += sizes[i];
      if (i >= kFps) window -= sizes[i - kFps];
      largest = std::max(largest, window);
    }
    average = static_cast<double>(total) * 8 * kFps / static_cast<double>(std::max<size_t>(1, sizes.size()));
    state.counters["pictures"] = static_cast<double>(sizes.size());
  }
  state.counters["largest_window_bytes"] = static_cast<double>(largest);
  state.counters["average_bit_per_s"] = average;
  if (largest > kWindowBytes) state.SkipWithError("a one-second window holds more than 750,000 bytes");
}
BENCHMARK(BM_DataRate1080p)->Arg(0)->Arg(1)->ArgName("bars")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
