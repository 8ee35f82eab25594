#include "platform/media/ffmpeg_movie_file_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "platform/media/ffmpeg_movie_composer.h"
#include "platform/media/testing/file_size_limit.h"
#include "platform/media/testing/movie_probe.h"
#include "platform/media/testing/pattern_pictures.h"

namespace platform::media {
namespace {

using namespace std::chrono_literals;
using testing::patternPicture;
using video::PixelFormat;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "media-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { if (!std::getenv("KEEP")) std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

HevcVideoSettings settings(int width, int height, HevcProfile profile) {
  HevcVideoSettings s;
  s.width = width;
  s.height = height;
  s.profile = profile;
  return s;
}

// A writer set up as the segment writer sets it up: fragments every second, one real-time input.
std::unique_ptr<MovieFileWriter> startWriter(const std::string& path, const HevcVideoSettings& s) {
  FfmpegMovieFileWriterFactory factory;
  auto w = factory.create(path, FileType::kQuickTimeMovie);
  if (!w) return nullptr;
  (*w)->setShouldOptimizeForNetworkUse(false);
  (*w)->setMovieFragmentInterval(MediaTime{1000, 1000});
  InputDescription description{s, true, 90000};
  if (!(*w)->canApply(description.settings) || !(*w)->canAdd(description)) return nullptr;
  (*w)->add(description);
  if (!(*w)->startWriting()) return nullptr;
  (*w)->startSession(MediaTime{0, 1000000000});
  return std::move(*w);
}

// Waits for room in the input's queue (the writer never waits itself), bounded.
bool appendWhenReady(MovieFileWriter& w, std::shared_ptr<video::PixelBuffer> b, int64_t ns) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!w.isReadyForMoreMediaData(0)) {
    if (w.status() != WriterStatus::kWriting || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return w.append(0, std::move(b), MediaTime{ns, 1000000000});
}

WriterStatus finishAndWait(MovieFileWriter& w, int64_t endNs) {
  std::promise<void> done;
  int calls = 0;
  w.endSession(MediaTime{endNs, 1000000000});
  w.markAsFinished(0);
  w.finishWriting([&] {
    ++calls;
    done.set_value();
  });
  if (done.get_future().wait_for(120s) != std::future_status::ready) return WriterStatus::kUnknown;
  EXPECT_EQ(calls, 1);
  return w.status();
}

TEST(FfmpegMovieFileWriterTest, CanApplyOnlyWhatTheEncoderTakes) {
  FfmpegMovieFileWriterFactory factory;
  auto w = factory.create("/nonexistent/never-written.mov", FileType::kQuickTimeMovie);
  ASSERT_TRUE(w.has_value());
  struct Case {
    int width, height;
    bool ok;
  };
  const Case cases[] = {{1280, 800, true},   {2880, 1800, true}, {2, 2, true},       {8192, 8192, true},
                        {1281, 800, false},  {1280, 801, false}, {0, 800, false},    {-2, 2, false},
                        {8194, 800, false},  {800, 8194, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ((*w)->canApply(settings(c.width, c.height, HevcProfile::kMainAutoLevel)), c.ok);
  }
  auto s = settings(64, 64, HevcProfile::kMainAutoLevel);
  s.allowFrameReordering = true;
  EXPECT_FALSE((*w)->canApply(s)) << "B-frames would give pictures a decode time before their presentation";
  EXPECT_LT(crfForQuality(1.0), crfForQuality(0.9));
  EXPECT_LT(crfForQuality(0.9), crfForQuality(0.0));
  EXPECT_EQ(crfForQuality(2.0), crfForQuality(1.0));
}

// Each capture format: the profile, BT.709 in stream and atom, 90 kHz timing with every picture's
// decode time equal to its presentation time, key frames at most the interval apart, one fragment
// a second, and the last picture lasting until the session's end.
TEST(FfmpegMovieFileWriterTest, WritesEachFormatReadableByFfprobe) {
  struct Case {
    PixelFormat format;
    HevcProfile profile;
    const char* probedProfile;
    const char* pixFmt;
  };
  const Case cases[] = {
      {PixelFormat::kBGRA, HevcProfile::kMainAutoLevel, "Main", "yuv420p"},
      {PixelFormat::kRGhA, HevcProfile::kMain10AutoLevel, "Main 10", "yuv420p10le"},
      {PixelFormat::kx420, HevcProfile::kMain10AutoLevel, "Main 10", "yuv420p10le"},
  };
  constexpr int kFrames = 125;  // 12.5 s at 10 fps: more than one key-frame interval
  constexpr int kWidth = 96, kHeight = 64;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.probedProfile + std::string(" ") + c.pixFmt);
    TempDir dir;
    const std::string path = dir / "video.mov";
    auto s = settings(kWidth, kHeight, c.profile);
    s.maxKeyFrameInterval = 50;
    auto w = startWriter(path, s);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(appendWhenReady(*w, patternPicture(c.format, kWidth, kHeight, i), int64_t{i} * 100'000'000));
    }
    const int64_t endNs = int64_t{kFrames - 1} * 100'000'000 + 40'000'000;
    ASSERT_EQ(finishAndWait(*w, endNs), WriterStatus::kCompleted) << w->error().value_or("");

    auto probe = testing::probeMovie(path);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->errors, "");
    EXPECT_EQ(probe->codecName, "hevc");
    EXPECT_EQ(probe->profile, c.probedProfile);
    EXPECT_EQ(probe->pixFmt, c.pixFmt);
    EXPECT_EQ(probe->width, kWidth);
    EXPECT_EQ(probe->height, kHeight);
    EXPECT_EQ(probe->timeBase, "1/90000");
    EXPECT_EQ(probe->colorPrimaries, "bt709");
    EXPECT_EQ(probe->colorTransfer, "bt709");
    EXPECT_EQ(probe->colorSpace, "bt709");
    EXPECT_EQ(probe->colorRange, "tv");
    EXPECT_EQ(probe->decodedFrames, kFrames);
    ASSERT_EQ(probe->packets.size(), static_cast<size_t>(kFrames));
    int lastKey = 0;
    for (int i = 0; i < kFrames; ++i) {
      const auto& p = probe->packets[static_cast<size_t>(i)];
      EXPECT_EQ(p.pts, int64_t{i} * 9000) << i;
      EXPECT_EQ(p.dts, p.pts) << i;
      if (p.key) {
        EXPECT_LE(i - lastKey, 50) << i;
        lastKey = i;
      }
    }
    EXPECT_TRUE(probe->packets[0].key);
    EXPECT_GE(kFrames - 1 - lastKey, 0);
    EXPECT_LE(kFrames - 1 - lastKey, 50);
    EXPECT_NEAR(probe->durationSeconds, 12.44, 1e-6) << "the last picture lasts to the session's end";

    auto color = testing::colorAtom(path);
    ASSERT_TRUE(color.has_value());
    EXPECT_EQ(color->primaries, 1);
    EXPECT_EQ(color->transfer, 1);
    EXPECT_EQ(color->matrix, 1);

    auto fragments = testing::movieFragments(path);
    ASSERT_GE(fragments.size(), 11u);
    for (size_t i = 1; i < fragments.size(); ++i) {
      const uint64_t gap = fragments[i].baseMediaDecodeTime - fragments[i - 1].baseMediaDecodeTime;
      EXPECT_GE(gap, 90000u) << i;
      EXPECT_LE(gap, 99000u) << i << ": a second and at most one more picture";
    }
  }
}

// Four bands of 16 columns, in each format as the capture writes it: white, red, blue and mid-grey.
std::shared_ptr<video::PixelBuffer> bands(PixelFormat format, int width, int height) {
  struct Rgb {
    uint8_t r, g, b;
  };
  constexpr Rgb kBands[] = {{255, 255, 255}, {255, 0, 0}, {0, 0, 255}, {128, 128, 128}};
  auto b = video::PixelBuffer::make(format, width, height);
  if (!b) return nullptr;
  const auto at = [&](int x) { return kBands[std::min(3, x / 16)]; };
  const auto half = [](uint8_t k) {
    const auto h = static_cast<_Float16>(static_cast<float>(k) / 255.0f);
    uint16_t bits;
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
  };
  for (int y = 0; y < height; ++y) {
    auto row = b->row(0, y);
    for (int x = 0; x < width; ++x) {
      const Rgb c = at(x);
      if (format == PixelFormat::kBGRA) {
        const uint8_t px[4] = {c.b, c.g, c.r, 255};
        std::memcpy(&row[static_cast<size_t>(x) * 4], px, 4);
      } else if (format == PixelFormat::kRGhA) {
        const uint16_t px[4] = {half(c.r), half(c.g), half(c.b), 0x3C00};
        std::memcpy(&row[static_cast<size_t>(x) * 8], px, 8);
      } else {
        const double luma = 64 + 876 * (0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b) / 255;
        const auto word = static_cast<uint16_t>(std::lround(luma) << 6);
        std::memcpy(&row[static_cast<size_t>(x) * 2], &word, 2);
      }
    }
  }
  if (format == PixelFormat::kx420) {
    for (int y = 0; y < height / 2; ++y) {
      auto row = b->row(1, y);
      for (int x = 0; x < width / 2; ++x) {
        const Rgb c = at(2 * x);
        const double r = c.r / 255.0, g = c.g / 255.0, bl = c.b / 255.0, luma = 0.2126 * r + 0.7152 * g + 0.0722 * bl;
        const uint16_t words[2] = {static_cast<uint16_t>(std::lround(512 + 896 * (bl - luma) / 1.8556) << 6),
                                   static_cast<uint16_t>(std::lround(512 + 896 * (r - luma) / 1.5748) << 6)};
        std::memcpy(&row[static_cast<size_t>(x) * 4], words, 4);
      }
    }
  }
  return b;
}

// A decoded 4:2:0 picture as raw planes (decodeFirstPicture's), read a position at a time.
struct DecodedPicture {
  std::string bytes;
  int width, height, bytesPerSample;

  bool whole() const {
    return bytes.size() ==
           static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2 * static_cast<size_t>(bytesPerSample);
  }
  // Y, Cb and Cr at a luma position.
  std::array<int, 3> at(int x, int y) const {
    const size_t lumaSize = static_cast<size_t>(width) * static_cast<size_t>(height);
    const auto sample = [&](size_t plane, int px, int py, int stride) {
      const size_t i = (plane + static_cast<size_t>(py) * static_cast<size_t>(stride) + static_cast<size_t>(px)) *
                       static_cast<size_t>(bytesPerSample);
      const int low = static_cast<uint8_t>(bytes[i]);
      return bytesPerSample == 2 ? low | (static_cast<uint8_t>(bytes[i + 1]) << 8) : low;
    };
    return {sample(0, x, y, width), sample(lumaSize, x / 2, y / 2, width / 2),
            sample(lumaSize + lumaSize / 4, x / 2, y / 2, width / 2)};
  }
};

// The colours come out as BT.709 video range says, read back from the decoded movie in the middle of
// each band: luma, Cb and Cr within the coding's rounding, and white no brighter than the range's top.
TEST(FfmpegMovieFileWriterTest, PicturesKeepTheirColours) {
  struct Case {
    PixelFormat format;
    HevcProfile profile;
    const char* pixFmt;
    int bytes;                // a sample's
    int want[4][3];           // Y, Cb, Cr of each band
    int slack;
  };
  const Case cases[] = {
      {PixelFormat::kRGhA, HevcProfile::kMain10AutoLevel, "yuv420p10le", 2,
       {{940, 512, 512}, {250, 409, 960}, {127, 960, 471}, {504, 512, 512}}, 2},
      {PixelFormat::kx420, HevcProfile::kMain10AutoLevel, "yuv420p10le", 2,
       {{940, 512, 512}, {250, 409, 960}, {127, 960, 471}, {504, 512, 512}}, 2},
      {PixelFormat::kBGRA, HevcProfile::kMainAutoLevel, "yuv420p", 1,
       {{235, 128, 128}, {63, 102, 240}, {32, 240, 118}, {126, 128, 128}}, 1},
  };
  constexpr int kWidth = 64, kHeight = 32;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pixFmt + std::string(" from ") + std::to_string(static_cast<int>(c.format)));
    TempDir dir;
    const std::string path = dir / "video.mov";
    auto s = settings(kWidth, kHeight, c.profile);
    s.quality = 1.0;
    auto w = startWriter(path, s);
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(appendWhenReady(*w, bands(c.format, kWidth, kHeight), 0));
    ASSERT_EQ(finishAndWait(*w, 100'000'000), WriterStatus::kCompleted) << w->error().value_or("");
    const DecodedPicture picture{testing::decodeFirstPicture(path, c.pixFmt), kWidth, kHeight, c.bytes};
    ASSERT_TRUE(picture.whole());
    for (int band = 0; band < 4; ++band) {
      const auto got = picture.at(16 * band + 8, kHeight / 2);
      for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(got[k], c.want[band][k], c.slack) << "band " << band << " component " << k;
      }
    }
    EXPECT_LE(picture.at(8, kHeight / 2)[0], c.want[0][0]) << "white beyond the video range";
  }
}

// Pictures x265 cannot take at their own size (it refuses a side under 16, pictures up to 48 wide
// overrun its lookahead's buffers, corrupting the heap, and it refuses very wide ones under 32 tall)
// are coded padded to the smallest size it takes, however wide or tall the other side: the picture at
// the top left in its own colours, black beyond it, and every picture in the movie.
TEST(FfmpegMovieFileWriterTest, SmallPicturesAreCodedPaddedWithBlack) {
  struct Format {
    PixelFormat format;
    HevcProfile profile;
    const char* pixFmt;
    int bytes;                 // a sample's
    int white, black, middle;  // white's and black's luma, and the chroma of a grey
  };
  const Format formats[] = {
      {PixelFormat::kBGRA, HevcProfile::kMainAutoLevel, "yuv420p", 1, 235, 16, 128},
      {PixelFormat::kRGhA, HevcProfile::kMain10AutoLevel, "yuv420p10le", 2, 940, 64, 512},
      {PixelFormat::kx420, HevcProfile::kMain10AutoLevel, "yuv420p10le", 2, 940, 64, 512},
  };
  struct Size {
    int width, height;
    int codedWidth, codedHeight;
  };
  const Size sizes[] = {{2, 2, 64, 32},      {18, 10, 64, 32},    {34, 18, 64, 32},     {40, 16, 64, 32},
                        {48, 20, 64, 32},    {4098, 8, 4098, 32}, {4210, 16, 4210, 32}, {8192, 2, 8192, 32},
                        {8, 4098, 64, 4098}, {2, 8192, 64, 8192}};
  constexpr int kFrames = 12;
  const auto check = [&](const Format& f, const Size& z) {
    SCOPED_TRACE(::testing::Message() << z.width << "x" << z.height << " " << f.pixFmt << " from "
                                      << static_cast<int>(f.format));
    TempDir dir;
    const std::string path = dir / "video.mov";
    auto s = settings(z.width, z.height, f.profile);
    s.quality = 1.0;
    auto w = startWriter(path, s);
    ASSERT_NE(w, nullptr);
    // White in the first 16 columns; moving pictures after it.
    ASSERT_TRUE(appendWhenReady(*w, bands(f.format, z.width, z.height), 0));
    for (int i = 1; i < kFrames; ++i) {
      ASSERT_TRUE(appendWhenReady(*w, patternPicture(f.format, z.width, z.height, i), int64_t{i} * 100'000'000));
    }
    ASSERT_EQ(finishAndWait(*w, int64_t{kFrames} * 100'000'000), WriterStatus::kCompleted) << w->error().value_or("");

    auto probe = testing::probeMovie(path);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->errors, "");
    EXPECT_EQ(probe->width, z.codedWidth);
    EXPECT_EQ(probe->height, z.codedHeight);
    EXPECT_EQ(probe->decodedFrames, kFrames);

    const DecodedPicture picture{testing::decodeFirstPicture(path, f.pixFmt), z.codedWidth, z.codedHeight, f.bytes};
    ASSERT_TRUE(picture.whole());
    const int slack = (f.white - f.black) / 16;
    EXPECT_NEAR(picture.at(std::min(z.width, 16) / 2, z.height / 2)[0], f.white, slack) << "the picture's top left";
    // The far corner lies beyond the picture in the side that was padded.
    const auto corner = picture.at(z.codedWidth - 1, z.codedHeight - 1);
    EXPECT_NEAR(corner[0], f.black, slack) << "padding";
    EXPECT_NEAR(corner[1], f.middle, slack) << "padding";
    EXPECT_NEAR(corner[2], f.middle, slack) << "padding";
  };
  for (const auto& f : formats) {
    for (const auto& z : sizes) check(f, z);
  }
}

// The writer holds at most two of a stream's buffers (the one waiting and the one being converted), so a
// stream of the default queue depth (4) keeps a free buffer while the encoder is behind: its back-pressure
// shows as an input that is not ready, never as a stream without buffers.
TEST(FfmpegMovieFileWriterTest, ABusyEncoderRefusesPicturesBeforeTheCaptureRunsOutOfBuffers) {
  TempDir dir;
  constexpr int kWidth = 320, kHeight = 180;
  auto w = startWriter(dir / "video.mov", settings(kWidth, kHeight, HevcProfile::kMain10AutoLevel));
  ASSERT_NE(w, nullptr);
  auto pool = video::PixelBufferPool::make(PixelFormat::kRGhA, kWidth, kHeight, 4);
  int refused = 0;
  for (int i = 0; i < 200; ++i) {
    auto buffer = pool->create();
    ASSERT_NE(buffer, nullptr) << "picture " << i << ": every buffer held by the writer";
    if (!w->isReadyForMoreMediaData(0)) {
      ++refused;
      continue;
    }
    ASSERT_TRUE(w->append(0, std::move(buffer), MediaTime{int64_t{i} * 10'000'000, 1000000000}));
  }
  EXPECT_GT(refused, 0) << "the encoder kept up with every picture: the bound was not reached";
  EXPECT_EQ(finishAndWait(*w, 2'000'000'000), WriterStatus::kCompleted) << w->error().value_or("");
}

std::multiset<std::string> threadNames() {
  std::multiset<std::string> names;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// A profile tells the writer's threads apart: converting, encoding (x265's own workers too) and, at the
// finish, the trailer.
TEST(FfmpegMovieFileWriterTest, ThreadsGoByTheirWork) {
  TempDir dir;
  auto w = startWriter(dir / "video.mov", settings(64, 64, HevcProfile::kMain10AutoLevel));
  ASSERT_NE(w, nullptr);
  const auto names = threadNames();
  EXPECT_EQ(names.count("tal-movie-conv"), 1u);
  EXPECT_EQ(names.count("tal-movie-enc"), 1u);
  EXPECT_GE(names.count("tal-x265"), 1u);
  char self[16] = {};
  pthread_getname_np(pthread_self(), self, sizeof self);
  EXPECT_STRNE(self, "tal-x265") << "the opening thread takes its own name back";
  ASSERT_TRUE(appendWhenReady(*w, patternPicture(PixelFormat::kRGhA, 64, 64, 0), 0));
  std::promise<std::string> finishedOn;
  w->endSession(MediaTime{1, 10});
  w->markAsFinished(0);
  w->finishWriting([&] {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    finishedOn.set_value(name);
  });
  auto future = finishedOn.get_future();
  ASSERT_EQ(future.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(future.get(), "tal-movie-trail");
}

// A writer for 30 pictures a second warms x265 with pictures of its own first: none of them reaches the
// movie, whose first picture is a key frame at time zero.
TEST(FfmpegMovieFileWriterTest, TheEncodersWarmUpIsLeftOutOfTheMovie) {
  TempDir dir;
  const std::string path = dir / "video.mov";
  auto s = settings(64, 48, HevcProfile::kMain10AutoLevel);
  s.expectedSourceFrameRate = 30;
  s.maxKeyFrameInterval = 300;
  auto w = startWriter(path, s);
  ASSERT_NE(w, nullptr);
  constexpr int kFrames = 20;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(appendWhenReady(*w, patternPicture(PixelFormat::kRGhA, 64, 48, i), int64_t{i} * 33'333'333));
  }
  ASSERT_EQ(finishAndWait(*w, int64_t{kFrames} * 33'333'333), WriterStatus::kCompleted) << w->error().value_or("");
  auto probe = testing::probeMovie(path);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->errors, "");
  EXPECT_EQ(probe->decodedFrames, kFrames);
  ASSERT_EQ(probe->packets.size(), static_cast<size_t>(kFrames));
  EXPECT_TRUE(probe->packets[0].key);
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_EQ(probe->packets[static_cast<size_t>(i)].pts, int64_t{i} * 3000) << i;
    EXPECT_EQ(probe->packets[static_cast<size_t>(i)].dts, probe->packets[static_cast<size_t>(i)].pts) << i;
  }
}

TEST(FfmpegMovieFileWriterTest, KeyFramesAlsoComeByTimeWhenPicturesAreSparse) {
  // A still screen sends few pictures: 100 frames is far, 3 s is not.
  TempDir dir;
  const std::string path = dir / "video.mov";
  auto s = settings(64, 64, HevcProfile::kMainAutoLevel);
  s.maxKeyFrameIntervalDuration = 3.0;
  auto w = startWriter(path, s);
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(appendWhenReady(*w, patternPicture(PixelFormat::kBGRA, 64, 64, i), int64_t{i} * 1'000'000'000));
  }
  ASSERT_EQ(finishAndWait(*w, 10'000'000'000), WriterStatus::kCompleted);
  auto probe = testing::probeMovie(path);
  ASSERT_TRUE(probe.has_value());
  ASSERT_EQ(probe->packets.size(), 10u);
  int64_t lastKey = probe->packets[0].pts;
  for (const auto& p : probe->packets) {
    EXPECT_LE(p.pts - lastKey, 3 * 90000);
    if (p.key) lastKey = p.pts;
  }
}

TEST(FfmpegMovieFileWriterTest, FailuresLeaveTheWriterFailedWithText) {
  TempDir dir;
  {
    FfmpegMovieFileWriterFactory factory;
    auto w = factory.create(dir / "missing/video.mov", FileType::kQuickTimeMovie);
    ASSERT_TRUE(w.has_value());
    InputDescription description{settings(64, 64, HevcProfile::kMainAutoLevel), true, 90000};
    (*w)->add(description);
    EXPECT_FALSE((*w)->startWriting());
    EXPECT_EQ((*w)->status(), WriterStatus::kFailed);
    EXPECT_NE((*w)->error().value_or("").find("cannot open"), std::string::npos) << (*w)->error().value_or("");
    EXPECT_FALSE((*w)->isReadyForMoreMediaData(0));
  }
  {
    auto w = startWriter(dir / "size.mov", settings(64, 64, HevcProfile::kMainAutoLevel));
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(w->append(0, patternPicture(PixelFormat::kBGRA, 66, 64, 0), MediaTime{0, 1000}));
    EXPECT_EQ(w->status(), WriterStatus::kFailed);
    EXPECT_EQ(w->error().value_or(""), "a 66x64 picture for a 64x64 input");
  }
  {
    auto w = startWriter(dir / "order.mov", settings(64, 64, HevcProfile::kMainAutoLevel));
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(appendWhenReady(*w, patternPicture(PixelFormat::kBGRA, 64, 64, 0), 5'000'000));
    EXPECT_FALSE(appendWhenReady(*w, patternPicture(PixelFormat::kBGRA, 64, 64, 1), 5'000'000));
    EXPECT_EQ(w->status(), WriterStatus::kFailed);
  }
  {
    // A cancel stops the encoding thread of a writer still holding pictures.
    auto w = startWriter(dir / "cancel.mov", settings(64, 64, HevcProfile::kMainAutoLevel));
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(appendWhenReady(*w, patternPicture(PixelFormat::kBGRA, 64, 64, 0), 0));
    w->cancelWriting();
    EXPECT_EQ(w->status(), WriterStatus::kCancelled);
    EXPECT_FALSE(w->append(0, patternPicture(PixelFormat::kBGRA, 64, 64, 1), MediaTime{1, 10}));
  }
}

// A recording process killed mid-take leaves a file that decodes up to its last whole fragment.
TEST(FfmpegMovieFileWriterTest, KilledWriterLeavesFragmentsThatDecode) {
  TempDir dir;
  const std::string path = dir / "video.mov";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto w = startWriter(path, settings(128, 96, HevcProfile::kMain10AutoLevel));
    if (!w) ::_exit(2);
    for (int i = 0; i < 45; ++i) {
      if (!appendWhenReady(*w, patternPicture(PixelFormat::kRGhA, 128, 96, i), int64_t{i} * 100'000'000)) ::_exit(3);
    }
    const char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    for (;;) ::pause();  // killed here, never finished
  }
  ::close(ready[1]);
  struct Guard {
    pid_t pid;
    ~Guard() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } guard{child};
  pollfd p{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 120'000), 1);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the child could not write";
  ::close(ready[0]);
  // The encoder is a few pictures behind: wait, bounded, until three fragments are on disk.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (testing::movieFragments(path).size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  guard.pid = 0;

  const size_t fragments = testing::movieFragments(path).size();
  ASSERT_GE(fragments, 3u);
  auto probe = testing::probeMovie(path);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->codecName, "hevc");
  EXPECT_EQ(probe->profile, "Main 10");
  EXPECT_GE(probe->decodedFrames, 20);
  EXPECT_EQ(probe->decodedFrames, static_cast<int64_t>(probe->packets.size()));
  for (size_t i = 0; i < probe->packets.size(); ++i) EXPECT_EQ(probe->packets[i].pts, static_cast<int64_t>(i) * 9000);
}

// A write that fails for want of room (a file-size limit here, as a full disk fails it) leaves the
// movie cut back to the end of its last whole fragment, wherever the failure fell: in a fragment's
// header or among its pictures. The file opens and decodes every picture it holds.
TEST(FfmpegMovieFileWriterTest, AFailedWriteLeavesTheMovieAtItsLastWholeFragment) {
  TempDir dir;
  // Six seconds at ten pictures a second, a fragment a second; a writer that fails is dropped without
  // being finished, as a take drops its failed segment.
  const auto record = [](const std::string& path) {
    auto w = startWriter(path, settings(64, 64, HevcProfile::kMainAutoLevel));
    if (!w) return 2;
    for (int i = 0; i < 60; ++i) {
      if (!appendWhenReady(*w, patternPicture(PixelFormat::kBGRA, 64, 64, i), int64_t{i} * 100'000'000)) break;
    }
    if (w->status() != WriterStatus::kWriting) return 0;
    return finishAndWait(*w, 6'000'000'000) == WriterStatus::kCompleted ? 1 : 3;
  };
  ASSERT_EQ(record(dir / "whole.mov"), 1) << "without a limit the movie is finished";
  const auto fragments = testing::movieFragments(dir / "whole.mov");
  ASSERT_GE(fragments.size(), 5u);
  const auto whole = testing::probeMovie(dir / "whole.mov");
  ASSERT_TRUE(whole.has_value());

  struct Case {
    const char* where;
    size_t wholeFragments;  // before the one the limit cuts
    uint64_t into;          // bytes of the cut fragment that fit
  };
  const Case cases[] = {
      {"the first fragment's header", 0, 8},
      {"the third fragment's header", 2, 20},
      {"the fourth fragment's pictures", 3, 0},  // all but its last bytes: see below
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const uint64_t start = fragments[c.wholeFragments].offset;
    const uint64_t limit = c.into > 0 ? start + c.into : fragments[c.wholeFragments + 1].offset - 10;
    const std::string path = dir / ("limited-" + std::to_string(c.wholeFragments) + ".mov");
    ASSERT_EQ(testing::runUnderFileSizeLimit(limit, [&] { return record(path); }), 0) << "the write did not fail";
    EXPECT_EQ(std::filesystem::file_size(path), start);
    EXPECT_EQ(testing::movieFragments(path).size(), c.wholeFragments);
    const auto probe = testing::probeMovie(path);
    ASSERT_TRUE(probe.has_value()) << "ffprobe cannot open the movie";
    EXPECT_EQ(probe->errors, "");
    // Every picture of the whole fragments, and none after them.
    int64_t held = 0;
    for (const auto& p : whole->packets)
      held += p.dts < static_cast<int64_t>(fragments[c.wholeFragments].baseMediaDecodeTime);
    EXPECT_EQ(probe->decodedFrames, held);
    EXPECT_EQ(static_cast<int64_t>(probe->packets.size()), held);
  }
}

// Runs in `dir` for its lifetime.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

// libavformat reads what comes before a colon as a protocol ("10" in "10:30.mov"). Relative paths
// like these name files for every writer and for the composer, reading and exporting.
TEST(FfmpegFilePaths, NamesThatLookLikeProtocolsAreFiles) {
  struct Case {
    std::string movie, narration, joined;
  };
  const Case cases[] = {
      {"10:30.mov", "10:30.m4a", "joined 10:30.mov"},
      {"take-10:30/video.mov", "take-10:30/narration.m4a", "take-10:30/joined.mov"},
  };
  TempDir dir;
  WorkingDirectory inDir(dir / "");
  std::filesystem::create_directory("take-10:30");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.movie);
    auto w = startWriter(c.movie, settings(64, 64, HevcProfile::kMainAutoLevel));
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(appendWhenReady(*w, patternPicture(PixelFormat::kBGRA, 64, 64, i), int64_t{i} * 100'000'000));
    }
    ASSERT_EQ(finishAndWait(*w, 300'000'000), WriterStatus::kCompleted) << w->error().value_or("");
    const auto movie = testing::probeMovie(dir / c.movie);
    ASSERT_TRUE(movie.has_value());
    EXPECT_EQ(movie->decodedFrames, 3);

    FfmpegMovieFileWriterFactory factory;
    auto a = factory.create(c.narration, FileType::kM4A);
    ASSERT_TRUE(a.has_value());
    const InputDescription aac{AacAudioSettings{48000, 1, 96000}, true, 48000};
    const InputID input = (*a)->add(aac);
    ASSERT_TRUE((*a)->startWriting()) << (*a)->error().value_or("");
    (*a)->startSession(MediaTime{0, 48000});
    for (int64_t at = 0; at < 48000; at += 480) {
      while (!(*a)->isReadyForMoreMediaData(input)) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE((*a)->appendAudio(input, std::vector<int16_t>(480, 1000), MediaTime{at, 48000}));
    }
    (*a)->markAsFinished(input);
    std::promise<void> done;
    (*a)->finishWriting([&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(120s), std::future_status::ready);
    ASSERT_EQ((*a)->status(), WriterStatus::kCompleted) << (*a)->error().value_or("");
    EXPECT_TRUE(testing::probeAudio(dir / c.narration).has_value());

    FfmpegMovieComposer composer;
    MutableComposition composition;
    const auto video = composition.addTrack(MediaType::kVideo);
    ASSERT_TRUE(video);
    const auto tracks = composer.loadTracks(c.movie, MediaType::kVideo);
    ASSERT_TRUE(tracks) << tracks.error().description;
    ASSERT_EQ(tracks->size(), 1u);
    const auto range = composer.loadTimeRange(tracks->front());
    ASSERT_TRUE(range) << range.error().description;
    ASSERT_TRUE(composition.insertTimeRange(*video, *range, tracks->front(), MediaTime{0, 90000}));
    const auto exported = composer.exportPassthrough(composition, ExportSettings{.outputPath = c.joined});
    ASSERT_EQ(exported.status, ExportStatus::kCompleted)
        << (exported.error ? exported.error->description : std::string());
    const auto joined = testing::probeMovie(dir / c.joined);
    ASSERT_TRUE(joined.has_value());
    EXPECT_EQ(joined->decodedFrames, 3);
  }
}

}  // namespace
}  // namespace platform::media
