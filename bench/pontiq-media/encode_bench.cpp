// 1080p screen pictures through H264Encoder (hand-over to the output thread, x264, Annex B) beside
// x264 called directly with the very parameters the encoder's session runs with, for the two
// fastest presets on 1, 2, 4 and x264's own number of threads (the process's CPU per second of
// video tells which costs least); and the Annex B conversion beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <mutex>

#include "platform/video/testing/test_pattern.h"
#include "platform/video/x264_compression.h"
#include "pontiq/media/screen/h264_encoder.h"

namespace {

using namespace pontiq::media;
namespace video = platform::video;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPictures = 30;  // one second of screen, looped
const char* const kPresets[] = {"ultrafast", "superfast"};

// The test pattern with its lower half covered by a page of "text" (dense, high-contrast strokes)
// that scrolls by 8 rows a picture, as when a document is scrolled on a shared screen.
const std::vector<std::shared_ptr<video::PixelBuffer>>& pictures() {
  static const auto all = [] {
    std::vector<std::shared_ptr<video::PixelBuffer>> v;
    for (int i = 0; i < kPictures; ++i) {
      auto b = video::testing::makeTestPattern(kWidth, kHeight, i);
      for (int y = kHeight / 2; y < kHeight; ++y) {
        auto row = b->row(0, y);
        uint32_t line = static_cast<uint32_t>(y + i * 8);
        bool gap = line % 24 >= 16;  // the space between lines of text
        for (int x = 0; x < kWidth; ++x) {
          uint32_t h = (static_cast<uint32_t>(x / 3) * 2654435761u) ^ ((line / 2) * 40503u);
          row[static_cast<size_t>(x)] = (!gap && (h >> 13) % 5 == 0) ? 30 : 230;
        }
      }
      v.push_back(std::move(b));
    }
    return v;
  }();
  return all;
}

void setCounters(benchmark::State& state, size_t bytes, size_t pictures) {
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_picture"] = static_cast<double>(bytes) / static_cast<double>(std::max<size_t>(1, pictures));
}

// Process CPU time, for the encoder's own threads beside the benchmark's.
double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Arguments: the preset, and x264's thread count (real-time mode slices a picture across them).
void BM_H264Encoder1080p(benchmark::State& state) {
  video::X264CompressionBackend backend({kPresets[state.range(0)], static_cast<int>(state.range(1))});
  // The pictures are made before the clock runs.
  (void)pictures();
  std::mutex mu;
  size_t units = 0, bytes = 0, drops = 0;
  auto encoder = H264Encoder::make(
      backend, H264Encoder::Settings(kWidth, kHeight),
      [&](EncodedUnit u) {
        std::lock_guard lock(mu);
        bytes += u.annexB.size();
        ++units;
      },
      [&](const std::string&) {
        std::lock_guard lock(mu);
        ++drops;
      });
  if (!encoder) {
    state.SkipWithError(encoder.error().description().c_str());
    return;
  }
  uint64_t pts = 0;
  size_t sent = 0;
  const double cpuBefore = processCpuSeconds();
  for (auto _ : state) {
    // One picture in flight, as the capture rate leaves it: each waits for the one before.
    (void)(*encoder)->encode(pictures()[sent % kPictures], pts, sent % 60 == 0);
    pts += 33'333'333;
    ++sent;
    (*encoder)->flush();
  }
  // CPU seconds a second of 30 fps video costs the whole process.
  state.counters["cpu_per_video_second"] =
      (processCpuSeconds() - cpuBefore) / (static_cast<double>(std::max<size_t>(1, sent)) / 30.0);
  state.counters["drops"] = static_cast<double>(drops);
  setCounters(state, bytes, units);
}
BENCHMARK(BM_H264Encoder1080p)
    ->ArgsProduct({{0, 1}, {1, 2, 4, X264_THREADS_AUTO}})
    ->ArgNames({"preset", "threads"})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_X264Direct1080p(benchmark::State& state) {
  // The parameters of an H264Encoder's session, so both sides do the same compression.
  video::X264CompressionBackend backend({kPresets[state.range(0)], 2});
  auto encoder = H264Encoder::make(
      backend, H264Encoder::Settings(kWidth, kHeight), [](EncodedUnit) {}, [](const std::string&) {});
  auto params = encoder ? backend.lastSession()->encoderParameters() : std::nullopt;
  if (!params) {
    state.SkipWithError("no parameters");
    return;
  }
  (void)pictures();
  x264_t* x = x264_encoder_open(&*params);
  size_t bytes = 0, sent = 0;
  for (auto _ : state) {
    x264_picture_t in = video::x264Picture(*pictures()[sent % kPictures],
                                           sent % 60 == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO, static_cast<int64_t>(sent));
    ++sent;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int n = x264_encoder_encode(x, &nals, &count, &in, &out);
    benchmark::DoNotOptimize(nals);
    bytes += static_cast<size_t>(std::max(n, 0));
  }
  x264_encoder_close(x);
  setCounters(state, bytes, sent);
}
BENCHMARK(BM_X264Direct1080p)->Arg(0)->Arg(1)->ArgName("preset")->UseRealTime()->Unit(benchmark::kMillisecond);

// Length-prefixed samples of a real 1080p stream: a keyframe (arg 0) and a delta picture (arg 1).
const std::vector<std::shared_ptr<const video::CompressedSample>>& samples() {
  static const auto all = [] {
    std::vector<std::shared_ptr<const video::CompressedSample>> v;
    video::X264CompressionBackend backend({"superfast", 2});
    auto session = *backend.createSession(kWidth, kHeight, video::Codec::kH264);
    session->setProperty(video::Property::kProfileLevel, video::ProfileLevel::kH264ConstrainedBaselineAutoLevel);
    session->setProperty(video::Property::kRealTime, true);
    session->setProperty(video::Property::kAllowFrameReordering, false);
    std::mutex mu;
    for (int i = 0; i < 2; ++i) {
      session->encodeFrame(pictures()[static_cast<size_t>(i)], i, {}, [&](auto, auto, auto sample) {
        std::lock_guard lock(mu);
        v.push_back(sample);
      });
      session->completeFrames();
    }
    return v;
  }();
  return all;
}

void BM_AnnexBUnit(benchmark::State& state) {
  const auto& sample = *samples().at(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto unit = H264Encoder::annexBUnit(sample, 1);
    benchmark::DoNotOptimize(unit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.data->size()));
  state.counters["sample_bytes"] = static_cast<double>(sample.data->size());
}
BENCHMARK(BM_AnnexBUnit)->Arg(0)->Arg(1)->ArgName("delta");

void BM_PlainCopy(benchmark::State& state) {
  const auto& sample = *samples().at(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::vector<uint8_t> copy(sample.data->begin(), sample.data->end());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.data->size()));
}
BENCHMARK(BM_PlainCopy)->Arg(0)->Arg(1)->ArgName("delta");

}  // namespace
