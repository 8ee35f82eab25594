// The segmented writer on FFmpeg: real segments read back by ffprobe.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/media/ffmpeg_movie_file_writer.h"
#include "platform/media/testing/movie_probe.h"
#include "platform/media/testing/pattern_pictures.h"
#include "screen/capture/test_dir.h"
#include "screen/movie/segmented_movie_writer.h"

namespace tal::screen {
namespace {

using namespace std::chrono_literals;
using platform::video::PixelFormat;
using Kind = SegmentedMovieWriter::Outcome::Kind;

// The writer drops a frame rather than wait; a test that wants every frame offers it again.
int appendUntilTaken(SegmentedMovieWriter& w, PixelFormat format, int width, int height, int frame, uint64_t takeNs) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto outcome = w.append(platform::media::testing::patternPicture(format, width, height, frame), takeNs);
    if (outcome.kind == Kind::appended) return outcome.segment;
    if (outcome.kind == Kind::failed || std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(2ms);
  }
}

TEST(SegmentedMovieFfmpegTest, SizeChangeGivesTwoPlayableSegments) {
  testing::TempDir dir;
  platform::media::FfmpegMovieFileWriterFactory factory;
  SegmentedMovieWriter w(factory, dir.path(), VideoEncoding{.pixelFormat = CapturePixelFormat::bgra8});
  ASSERT_TRUE(w.prepare(PixelSize{160, 96}).has_value());
  constexpr uint64_t kFrameNs = 100'000'000;
  for (int i = 0; i < 15; ++i) ASSERT_EQ(appendUntilTaken(w, PixelFormat::kBGRA, 160, 96, i, i * kFrameNs), 0);
  for (int i = 15; i < 27; ++i) ASSERT_EQ(appendUntilTaken(w, PixelFormat::kBGRA, 96, 64, i, i * kFrameNs), 1);
  std::promise<std::vector<TakeManifest::VideoSegment>> done;
  w.finish(27 * kFrameNs, [&](std::vector<TakeManifest::VideoSegment> s) { done.set_value(std::move(s)); });
  auto result = done.get_future();
  ASSERT_EQ(result.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(result.get(), (std::vector<TakeManifest::VideoSegment>{{"video.mov", 0.0, 1500.0, 160, 96},
                                                                    {"video.1.mov", 1500.0, 2700.0, 96, 64}}));
  EXPECT_TRUE(w.errors().empty()) << w.errors().front();
  EXPECT_EQ(w.frameCounts(), (std::vector<int64_t>{15, 12}));
  EXPECT_GT(w.totalBytes(), 0u);

  struct Expected {
    const char* name;
    int width, height, frames;
    double seconds;
  };
  for (const Expected& e : {Expected{"video.mov", 160, 96, 15, 1.5}, Expected{"video.1.mov", 96, 64, 12, 1.2}}) {
    SCOPED_TRACE(e.name);
    auto probe = platform::media::testing::probeMovie(dir / e.name);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->errors, "");
    EXPECT_EQ(probe->codecName, "hevc");
    EXPECT_EQ(probe->profile, "Main");
    EXPECT_EQ(probe->width, e.width);
    EXPECT_EQ(probe->height, e.height);
    EXPECT_EQ(probe->decodedFrames, e.frames);
    EXPECT_NEAR(probe->durationSeconds, e.seconds, 1e-6);
    ASSERT_EQ(probe->packets.size(), static_cast<size_t>(e.frames));
    // Each file's presentation time 0 is the take time of its first frame.
    for (size_t i = 0; i < probe->packets.size(); ++i) EXPECT_EQ(probe->packets[i].pts, static_cast<int64_t>(i) * 9000);
  }
}

}  // namespace
}  // namespace tal::screen
