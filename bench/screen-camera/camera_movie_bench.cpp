// Time per camera frame through the camera movie writer (conversion, aspect fill and scaling, x264
// at 1.5 Mb/s, fragmented QuickTime) for 720p and 1080p '420v' camera frames, 90 frames (3 s at
// 30 fps) per movie; beside the ffmpeg program encoding the same raw frames (fed on its standard
// input) with the same x264 settings and muxer options.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/media/ffmpeg_movie_file_writer.h"
#include "platform/media/testing/pattern_pictures.h"
#include "screen/camera/camera_movie_writer.h"

namespace {

using platform::video::PixelBuffer;
using platform::video::PixelFormat;

constexpr int kSizes[][2] = {{1280, 720}, {1920, 1080}};
constexpr int kDistinct = 5;
constexpr int kPerMovie = 90;
constexpr uint64_t kFrameNs = 33'333'333;

std::vector<std::shared_ptr<PixelBuffer>> pictures(int width, int height) {
  std::vector<std::shared_ptr<PixelBuffer>> v;
  for (int i = 0; i < kDistinct; ++i) {
    v.push_back(platform::media::testing::patternPicture(PixelFormat::k420v, width, height, i * 7));
  }
  return v;
}

std::string tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "camera-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

void BM_CameraMovieWriter(benchmark::State& state) {
  const int width = kSizes[state.range(0)][0], height = kSizes[state.range(0)][1];
  const auto pics = pictures(width, height);
  const std::string dir = tempDir();
  platform::media::FfmpegMovieFileWriterFactory factory;
  for (auto _ : state) {
    auto w = tal::screen::CameraMovieWriter::make(dir + "/camera.mov", factory);
    if (!w) {
      state.SkipWithError("the writer did not start");
      break;
    }
    // Each frame is offered until the writer's queue takes it, so every one is encoded.
    for (int i = 0; i < kPerMovie; ++i) {
      const platform::camera::CameraFrame f{1'000'000'000 + static_cast<uint64_t>(i) * kFrameNs,
                                            pics[static_cast<size_t>(i % kDistinct)]};
      while (!(*w)->append(f)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!(*w)->finish()) {
      state.SkipWithError("the movie did not finish");
      break;
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["fps"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kPerMovie), benchmark::Counter::kIsRate);
}

void BM_FfmpegProgram(benchmark::State& state) {
  const int width = kSizes[state.range(0)][0], height = kSizes[state.range(0)][1];
  const auto pics = pictures(width, height);
  std::vector<std::vector<uint8_t>> raw;
  for (const auto& p : pics) {
    std::vector<uint8_t> bytes;
    for (int y = 0; y < height; ++y) bytes.insert(bytes.end(), p->row(0, y).begin(), p->row(0, y).end());
    for (int y = 0; y < height / 2; ++y) bytes.insert(bytes.end(), p->row(1, y).begin(), p->row(1, y).end());
    raw.push_back(std::move(bytes));
  }
  const std::string dir = tempDir();
  const std::string command = fmt::format(
      "ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt nv12 -s {}x{} -r 30 -i - -vf "
      "scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720 -c:v libx264 -preset veryfast -tune "
      "zerolatency -profile:v high -b:v 1500k -maxrate 3000k -bufsize 3000k -g 60 -bf 0 -x264-params scenecut=0 "
      "-pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 -color_range tv -movflags "
      "+empty_moov+default_base_moof+write_colr -frag_duration 1000000 -video_track_timescale 90000 {}/out.mov",
      width, height, dir);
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

}  // namespace

BENCHMARK(BM_CameraMovieWriter)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_FfmpegProgram)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

BENCHMARK_MAIN();
