// Pictures per second through the segmented movie writer on FFmpeg (conversion, x265 at the
// writer's settings, fragmented QuickTime) at three screen sizes for 'BGRA' and half-float 'RGhA',
// with the process on two cores; beside the ffmpeg program encoding the same raw pictures (fed on
// its standard input) with the same x265 settings on the same two cores. And the half-float
// conversion alone, per picture.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "platform/media/ffmpeg_movie_file_writer.h"
#include "platform/media/half_float.h"
#include "platform/media/testing/pattern_pictures.h"
#include "screen/movie/segmented_movie_writer.h"

namespace {

using platform::video::PixelBuffer;
using platform::video::PixelFormat;

constexpr int kSizes[][2] = {{1280, 800}, {1920, 1080}, {2880, 1800}};
constexpr int kDistinct = 5;     // pictures made once and looped
constexpr int kPerMovie = 30;    // three seconds of a take at 10 fps
constexpr int64_t kFrameNs = 100'000'000;

// Two CPUs of those this process may use; the threads made afterwards inherit the mask.
struct TwoCores {
  cpu_set_t saved{};
  std::string list;
  TwoCores() {
    sched_getaffinity(0, sizeof saved, &saved);
    cpu_set_t two;
    CPU_ZERO(&two);
    int taken = 0;
    for (int c = 0; c < CPU_SETSIZE && taken < 2; ++c) {
      if (!CPU_ISSET(c, &saved)) continue;
      CPU_SET(c, &two);
      list += (taken++ ? "," : "") + std::to_string(c);
    }
    sched_setaffinity(0, sizeof two, &two);
  }
  ~TwoCores() { sched_setaffinity(0, sizeof saved, &saved); }
};

std::vector<std::shared_ptr<PixelBuffer>> pictures(PixelFormat format, int width, int height) {
  std::vector<std::shared_ptr<PixelBuffer>> v;
  for (int i = 0; i < kDistinct; ++i) v.push_back(platform::media::testing::patternPicture(format, width, height, i * 7));
  return v;
}

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "movie-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

void BM_SegmentedMovieWriter(benchmark::State& state) {
  const int width = kSizes[state.range(0)][0], height = kSizes[state.range(0)][1];
  const bool half = state.range(1) == 1;
  const auto format = half ? PixelFormat::kRGhA : PixelFormat::kBGRA;
  const auto pics = pictures(format, width, height);
  const std::string dir = tempDir();
  TwoCores cores;
  platform::media::FfmpegMovieFileWriterFactory factory;
  const tal::screen::VideoEncoding encoding{
      .pixelFormat = half ? tal::screen::CapturePixelFormat::rgbaHalf : tal::screen::CapturePixelFormat::bgra8};
  uint64_t bytes = 0;
  for (auto _ : state) {
    tal::screen::SegmentedMovieWriter w(factory, dir, encoding);
    if (!w.prepare({width, height})) {
      state.SkipWithError("prepare failed");
      break;
    }
    // Each picture is offered until the writer's queue takes it, so every one is encoded.
    for (int i = 0; i < kPerMovie; ++i) {
      while (w.append(pics[static_cast<size_t>(i % kDistinct)], static_cast<uint64_t>(i) * kFrameNs).kind ==
             tal::screen::SegmentedMovieWriter::Outcome::Kind::droppedNotReady) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    std::promise<void> done;
    w.finish(kPerMovie * kFrameNs, [&](auto) { done.set_value(); });
    done.get_future().wait();
    bytes = w.totalBytes();
  }
  std::filesystem::remove_all(dir);
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPerMovie), benchmark::Counter::kIsRate);
  state.counters["bytes_per_picture"] = static_cast<double>(bytes) / kPerMovie;
}

// The ffmpeg program with the writer's x265 settings; half floats go in as the 16-bit RGBA the
// writer converts them to, which the program takes directly (it reads no half floats).
void BM_FfmpegProgram(benchmark::State& state) {
  const int width = kSizes[state.range(0)][0], height = kSizes[state.range(0)][1];
  const bool half = state.range(1) == 1;
  const auto pics = pictures(half ? PixelFormat::kRGhA : PixelFormat::kBGRA, width, height);
  const size_t bpp = half ? 8 : 4, rowBytes = static_cast<size_t>(width) * bpp;
  std::vector<std::vector<uint8_t>> raw;
  for (const auto& p : pics) {
    std::vector<uint8_t> bytes(rowBytes * static_cast<size_t>(height));
    if (half) {
      platform::media::convertRGhAToRGBA64(*p, bytes.data(), rowBytes);
    } else {
      for (int y = 0; y < height; ++y) std::memcpy(bytes.data() + rowBytes * static_cast<size_t>(y), p->row(0, y).data(), rowBytes);
    }
    raw.push_back(std::move(bytes));
  }
  const std::string dir = tempDir();
  TwoCores cores;
  const std::string command = fmt::format(
      "taskset -c {} ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt {} -s {}x{} -r 10 -i - -c:v libx265 "
      "-preset ultrafast -crf {:.2f} -profile:v {} -pix_fmt {} -x265-params log-level=none:bframes=0:keyint=100:open-gop=0 "
      "-color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv -movflags "
      "+empty_moov+default_base_moof+write_colr -frag_duration 1000000 -video_track_timescale 90000 {}/out.mov",
      cores.list, half ? "rgba64le" : "bgra", width, height, platform::media::crfForQuality(0.9), half ? "main10" : "main",
      half ? "yuv420p10le" : "yuv420p", dir);
  for (auto _ : state) {
    FILE* p = ::popen(command.c_str(), "w");
    if (p == nullptr) {
      state.SkipWithError("cannot run ffmpeg");
      break;
    }
    for (int i = 0; i < kPerMovie; ++i) std::fwrite(raw[static_cast<size_t>(i % kDistinct)].data(), 1, raw[0].size(), p);
    if (::pclose(p) != 0) {
      state.SkipWithError("ffmpeg failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPerMovie), benchmark::Counter::kIsRate);
}

void BM_HalfFloatToRGBA64(benchmark::State& state) {
  const int width = kSizes[state.range(0)][0], height = kSizes[state.range(0)][1];
  auto picture = platform::media::testing::patternPicture(PixelFormat::kRGhA, width, height, 0);
  std::vector<uint8_t> out(static_cast<size_t>(width) * 8 * static_cast<size_t>(height));
  for (auto _ : state) {
    platform::media::convertRGhAToRGBA64(*picture, out.data(), static_cast<size_t>(width) * 8);
    benchmark::DoNotOptimize(out.data());
  }
}

void sizesAndFormats(benchmark::internal::Benchmark* b) {
  for (int size = 0; size < 3; ++size) {
    for (int half = 0; half < 2; ++half) b->Args({size, half});
  }
  b->ArgNames({"size", "half"})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_SegmentedMovieWriter)->Apply(sizesAndFormats);
BENCHMARK(BM_FfmpegProgram)->Apply(sizesAndFormats);
BENCHMARK(BM_HalfFloatToRGBA64)->DenseRange(0, 2)->ArgName("size")->Unit(benchmark::kMillisecond);

}  // namespace
