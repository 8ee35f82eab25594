#include "screen/camera/camera_movie_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/media/ffmpeg_h264_input.h"
#include "platform/media/ffmpeg_movie_file_writer.h"
#include "platform/media/testing/movie_probe.h"
#include "platform/media/testing/pattern_pictures.h"
#include "screen/capture/test_dir.h"

namespace tal::screen {
namespace {

using namespace std::chrono_literals;
using platform::camera::CameraFrame;
using platform::video::PixelBuffer;
using platform::video::PixelFormat;

constexpr uint64_t kStartNs = 5'000'000'000'000;  // an arbitrary host time: movie time 0 is the first frame
constexpr uint64_t kFrameNs = 33'333'333;

CameraFrame frameAt(int i, std::shared_ptr<const PixelBuffer> picture) {
  return CameraFrame{kStartNs + static_cast<uint64_t>(i) * kFrameNs, std::move(picture)};
}

// The writer refuses while its queue is full; a camera would drop the frame, a test waits.
bool appendWhenTaken(CameraMovieWriter& w, const CameraFrame& f) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!w.append(f)) {
    if (w.failed() || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::unique_ptr<CameraMovieWriter> makeWriter(const std::string& path) {
  platform::media::FfmpegMovieFileWriterFactory factory;
  auto w = CameraMovieWriter::make(path, factory);
  EXPECT_TRUE(w.has_value()) << w.error();
  return w ? std::move(*w) : nullptr;
}

// 'luma' rows top and bottom of a 4:2:0 picture: `band` rows at Y 81 (red's luma), the rest at 180.
std::shared_ptr<PixelBuffer> bandedPicture(int width, int height, int band) {
  auto b = PixelBuffer::make(PixelFormat::k420v, width, height);
  for (int y = 0; y < height; ++y) {
    auto row = b->row(0, y);
    std::fill(row.begin(), row.end(), (y < band || y >= height - band) ? 81 : 180);
  }
  for (int y = 0; y < height / 2; ++y) {
    auto row = b->row(1, y);
    const bool inBand = y * 2 < band || y * 2 >= height - band;
    for (size_t x = 0; x + 1 < row.size(); x += 2) {
      row[x] = inBand ? 90 : 128;       // Cb
      row[x + 1] = inBand ? 240 : 128;  // Cr
    }
  }
  return b;
}

// The first picture of a movie decoded by the ffmpeg program as 8-bit grey, bounded in time.
std::vector<uint8_t> firstPictureGrey(const std::string& path, int width, int height) {
  const std::string command =
      "timeout 30 ffmpeg -v error -nostdin -i '" + path + "' -frames:v 1 -f rawvideo -pix_fmt gray - 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::vector<uint8_t> out(static_cast<size_t>(width) * static_cast<size_t>(height));
  const size_t got = std::fread(out.data(), 1, out.size(), pipe);
  ::pclose(pipe);
  if (got != out.size()) return {};
  return out;
}

double rowMean(const std::vector<uint8_t>& grey, int width, int y) {
  double sum = 0;
  for (int x = 0; x < width; ++x) sum += grey[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
  return sum / width;
}

// H.264 High at 1280×720 from 1080p frames: BT.709 in stream and atom, no reordering, first picture
// at 0, key frames at most 2 s apart, fragments as it goes.
TEST(CameraMovieWriter, WritesFragmentedH264HighAt720p) {
  testing::TempDir dir;
  const std::string path = dir / "camera.mov";
  testing::writeFile(path, std::string(1 << 20, 'x'));  // an earlier take's movie is replaced
  auto w = makeWriter(path);
  ASSERT_NE(w, nullptr);
  constexpr int kFrames = 100;  // 3.3 s
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(appendWhenTaken(*w, frameAt(i, platform::media::testing::patternPicture(PixelFormat::k420v, 1920,
                                                                                          1080, i))));
  }
  ASSERT_TRUE(w->finish());
  EXPECT_FALSE(w->append(frameAt(kFrames, platform::media::testing::patternPicture(PixelFormat::k420v, 1280, 720, 0))))
      << "a finished movie takes nothing more";
  EXPECT_FALSE(w->failed());

  const auto probe = platform::media::testing::probeMovie(path);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->errors, "");
  EXPECT_EQ(probe->codecName, "h264");
  EXPECT_EQ(probe->profile, "High");
  EXPECT_EQ(probe->width, 1280);
  EXPECT_EQ(probe->height, 720);
  EXPECT_EQ(probe->pixFmt, "yuv420p");
  EXPECT_EQ(probe->colorPrimaries, "bt709");
  EXPECT_EQ(probe->colorTransfer, "bt709");
  EXPECT_EQ(probe->colorSpace, "bt709");
  EXPECT_EQ(probe->decodedFrames, kFrames);
  ASSERT_EQ(probe->packets.size(), static_cast<size_t>(kFrames));
  EXPECT_EQ(probe->packets.front().pts, 0);
  EXPECT_TRUE(probe->packets.front().key);
  int64_t lastKey = 0;
  for (size_t i = 0; i < probe->packets.size(); ++i) {
    const auto& p = probe->packets[i];
    EXPECT_EQ(p.pts, p.dts) << "packet " << i << ": reordered";
    if (p.key) {
      EXPECT_LE(static_cast<int>(i) - lastKey, 60) << "packet " << i;
      lastKey = static_cast<int64_t>(i);
    }
  }
  EXPECT_GE(platform::media::testing::movieFragments(path).size(), 3u);
  const auto colr = platform::media::testing::colorAtom(path);
  ASSERT_TRUE(colr.has_value());
  EXPECT_EQ(colr->primaries, 1);
  EXPECT_EQ(colr->transfer, 1);
  EXPECT_EQ(colr->matrix, 1);
}

// A 4:3 camera fills the 16:9 frame: bands above and below the middle 3/4 of its height are cut.
TEST(CameraMovieWriter, AspectFillCropsAFourByThreeCamera) {
  testing::TempDir dir;
  const std::string path = dir / "camera.mov";
  auto w = makeWriter(path);
  ASSERT_NE(w, nullptr);
  const auto picture = bandedPicture(640, 480, 56);  // the crop keeps rows 60 to 419
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(appendWhenTaken(*w, frameAt(i, picture)));
  ASSERT_TRUE(w->finish());
  const auto grey = firstPictureGrey(path, 1280, 720);
  ASSERT_FALSE(grey.empty());
  // The decoder widens video range: the middle grey reads about 191, the bands about 76.
  const double middle = rowMean(grey, 1280, 360);
  EXPECT_GT(middle, 150);
  for (int y : {0, 1, 2, 717, 718, 719}) EXPECT_NEAR(rowMean(grey, 1280, y), middle, 8) << "row " << y;

  // The same picture uncropped would keep its bands: the check above can see them.
  EXPECT_EQ(platform::media::aspectFillCrop(640, 480, 1280, 720), (platform::media::AspectCrop{0, 60, 640, 360}));
}

TEST(CameraMovieWriter, AspectFillCropTable) {
  using platform::media::AspectCrop;
  struct Case {
    int srcW, srcH;
    AspectCrop crop;
  };
  const Case cases[] = {
      {1280, 720, {0, 0, 1280, 720}},     {1920, 1080, {0, 0, 1920, 1080}}, {640, 480, {0, 60, 640, 360}},
      {2560, 720, {640, 0, 1280, 720}},   {720, 1280, {0, 438, 720, 404}},  {2, 2, {0, 0, 2, 2}},
      {0, 720, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::media::aspectFillCrop(c.srcW, c.srcH, 1280, 720), c.crop) << c.srcW << "x" << c.srcH;
  }
}

TEST(CameraMovieWriter, FinishDiscardAndRefusals) {
  testing::TempDir dir;
  const auto picture = platform::media::testing::patternPicture(PixelFormat::k420v, 1280, 720, 0);
  {
    // No frame: finish is false and the file is left as the writer left it.
    auto w = makeWriter(dir / "empty.mov");
    ASSERT_NE(w, nullptr);
    const auto sizeBefore = std::filesystem::file_size(dir / "empty.mov");
    EXPECT_FALSE(w->finish());
    EXPECT_TRUE(std::filesystem::exists(dir / "empty.mov"));
    EXPECT_EQ(std::filesystem::file_size(dir / "empty.mov"), sizeBefore);
    w->discard();
    EXPECT_FALSE(std::filesystem::exists(dir / "empty.mov"));
  }
  {
    // Some frames, then discard: the partial file goes.
    auto w = makeWriter(dir / "partial.mov");
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(appendWhenTaken(*w, frameAt(i, picture)));
    // A frame not after the last one is refused without failing the movie.
    EXPECT_FALSE(w->append(frameAt(39, picture)));
    EXPECT_FALSE(w->append(frameAt(-1, picture)));
    EXPECT_FALSE(w->failed());
    w->discard();
    EXPECT_FALSE(std::filesystem::exists(dir / "partial.mov"));
    EXPECT_FALSE(w->append(frameAt(41, picture)));
    EXPECT_FALSE(w->finish());
  }
  {
    // A folder that does not exist: the construction fails with the movie writer's own error.
    platform::media::FfmpegMovieFileWriterFactory factory;
    auto w = CameraMovieWriter::make(dir / "missing/camera.mov", factory);
    ASSERT_FALSE(w.has_value());
    EXPECT_FALSE(w.error().description.empty());
  }
}

// A file that cannot grow (a full disk, here a file size limit) leaves the writer failed; it takes
// nothing more and does not finish.
TEST(CameraMovieWriter, FullDeviceEndsFailed) {
  testing::TempDir dir;
  auto w = makeWriter(dir / "camera.mov");
  ASSERT_NE(w, nullptr);
  struct sigaction ignore {}, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; !w->failed() && std::chrono::steady_clock::now() < deadline; ++i) {
    (void)w->append(frameAt(i, platform::media::testing::patternPicture(PixelFormat::k420v, 1280, 720, i)));
    std::this_thread::sleep_for(2ms);
  }
  const bool failed = w->failed();
  const bool finished = failed ? w->finish() : true;
  w.reset();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_TRUE(failed);
  EXPECT_FALSE(finished);
}

}  // namespace
}  // namespace tal::screen
