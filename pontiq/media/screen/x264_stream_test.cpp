// The encoder on the real libx264 backend: 1080p pictures become Annex B units that ffprobe and
// ffmpeg, independent readers, take as a Constrained Baseline stream keyed where we asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <vector>

#include "platform/video/testing/test_pattern.h"
#include "platform/video/x264_compression.h"
#include "pontiq/media/screen/h264_encoder.h"

namespace pontiq::media {
namespace {

namespace video = platform::video;

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command, capturing stdout and stderr together.
CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool haveTool(const char* name) {
  return run(std::string("command -v ") + name + " >/dev/null").status == 0;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "x264-stream-XXXXXX").string();
    path_ = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class X264StreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<H264Encoder> makeEncoder(int width, int height) {
    auto encoder = H264Encoder::make(
        backend_, H264Encoder::Settings(width, height),
        [this](EncodedUnit u) {
          std::lock_guard lock(mu_);
          units_.push_back(std::move(u));
        },
        [this](const std::string& reason) {
          std::lock_guard lock(mu_);
          drops_.push_back(reason);
        });
    EXPECT_TRUE(encoder) << encoder.error().description();
    return encoder ? *encoder : nullptr;
  }

  video::X264CompressionBackend backend_;
  std::mutex mu_;
  std::vector<EncodedUnit> units_;
  std::vector<std::string> drops_;
};

TEST_F(X264StreamTest, TheSettingsBecomeX264Parameters) {
  auto encoder = makeEncoder(1920, 1080);
  ASSERT_NE(encoder, nullptr);
  EXPECT_EQ(encoder->profile(), "constrained-baseline-auto");
  auto session = backend_.lastSession();
  ASSERT_NE(session, nullptr);
  auto p = session->encoderParameters();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->i_width, 1920);
  EXPECT_EQ(p->i_height, 1080);
  EXPECT_EQ(p->i_csp & X264_CSP_MASK, X264_CSP_NV12);
  EXPECT_EQ(p->i_keyint_max, 60);
  EXPECT_EQ(p->i_fps_num, 30u);
  EXPECT_EQ(p->i_fps_den, 1u);
  EXPECT_EQ(p->rc.i_rc_method, X264_RC_ABR);
  EXPECT_EQ(p->rc.i_bitrate, 4000);
  // At most 750,000 bytes in any second: the buffer plus a second at the peak rate hold no more.
  EXPECT_EQ(p->rc.i_vbv_max_bitrate, 4000);
  EXPECT_EQ(p->rc.i_vbv_buffer_size, 2000);
  EXPECT_FLOAT_EQ(p->rc.f_vbv_buffer_init, 1.0F);
  EXPECT_EQ(p->i_bframe, 0);
  EXPECT_EQ(p->b_cabac, 0) << "baseline";
  EXPECT_EQ(p->analyse.b_transform_8x8, 0) << "baseline";
  EXPECT_EQ(p->rc.i_lookahead, 0) << "zero latency";
  EXPECT_EQ(p->i_sync_lookahead, 0) << "zero latency";
  EXPECT_EQ(p->vui.i_colorprim, 1);
  EXPECT_EQ(p->vui.i_transfer, 1);
  EXPECT_EQ(p->vui.i_colmatrix, 1);
  EXPECT_EQ(p->vui.b_fullrange, 0);
  EXPECT_EQ(p->b_annexb, 0);
  EXPECT_EQ(p->b_repeat_headers, 0);
}

TEST(X264DataRate, EveryWindowHoldsItsBudget) {
  // x264's buffer model lets S seconds carry the buffer plus S seconds at the peak rate; that sum
  // stays within each window's budget, and the peak leaves the average reachable where it can.
  struct Case {
    std::vector<int64_t> limits;  // bytes, seconds, ...
    std::optional<int64_t> average;
    int peak, buffer;  // kbit/s, kbit
  };
  const Case kCases[] = {
      {{750'000, 1}, 4'000'000, 4000, 2000},
      {{750'000, 1}, std::nullopt, 4000, 2000},
      {{750'000, 1}, 8'000'000, 5000, 1000},  // an average above the limit gives way to it
      {{750'000, 1, 1'000'000, 2}, 4'000'000, 3333, 1333},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "limits of " << c.limits.size() / 2 << ", average "
                                      << c.average.value_or(0));
    video::X264CompressionBackend backend;
    auto session = backend.createSession(320, 240, video::Codec::kH264);
    ASSERT_TRUE(session);
    ASSERT_EQ((*session)->setProperty(video::Property::kDataRateLimits, c.limits), video::status::kNoError);
    if (c.average) {
      ASSERT_EQ((*session)->setProperty(video::Property::kAverageBitRate, *c.average), video::status::kNoError);
    }
    ASSERT_EQ((*session)->prepareToEncodeFrames(), video::status::kNoError);
    const auto p = backend.lastSession()->encoderParameters();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->rc.i_vbv_max_bitrate, c.peak);
    EXPECT_EQ(p->rc.i_vbv_buffer_size, c.buffer);
    for (size_t i = 0; i < c.limits.size(); i += 2)
      EXPECT_LE(p->rc.i_vbv_buffer_size + p->rc.i_vbv_max_bitrate * c.limits[i + 1], c.limits[i] * 8 / 1000);
  }
}

TEST_F(X264StreamTest, ForcedKeyframesInAStreamAnIndependentDecoderPlays) {
  if (!haveTool("ffprobe") || !haveTool("ffmpeg")) GTEST_SKIP() << "ffprobe and ffmpeg are needed to read the stream";
  constexpr int kWidth = 1920, kHeight = 1080, kFrames = 40;
  const std::set<int> forced{0, 13, 29};
  auto encoder = makeEncoder(kWidth, kHeight);
  ASSERT_NE(encoder, nullptr);
  // Pictures come from a small pool, as capture hands them over; the encoder lets each go in turn.
  auto pool = video::PixelBufferPool::make(video::PixelFormat::k420v, kWidth, kHeight, 3);
  for (int i = 0; i < kFrames; ++i) {
    auto picture = pool->create();
    ASSERT_NE(picture, nullptr) << "frame " << i << ": the encoder kept a picture";
    video::testing::paintTestPattern(*picture, i);
    ASSERT_TRUE(encoder->encode(std::move(picture), 1'000'000'000ull + i * 33'333'333ull, forced.contains(i)));
    encoder->flush();  // one picture at a time, so none finds the encoder busy
  }
  encoder->invalidate();

  std::lock_guard lock(mu_);
  EXPECT_TRUE(drops_.empty());
  ASSERT_EQ(units_.size(), static_cast<size_t>(kFrames));
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/screen.h264";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < kFrames; ++i) {
      const EncodedUnit& u = units_[static_cast<size_t>(i)];
      SCOPED_TRACE(i);
      EXPECT_EQ(u.keyframe, forced.contains(i));
      EXPECT_EQ(u.ptsNs, 1'000'000'000ull + i * 33'333'333ull);
      auto nals = AnnexB::nalUnits(u.annexB);
      ASSERT_FALSE(nals.empty());
      std::vector<uint8_t> types;
      for (const auto& nal : nals) types.push_back(*AnnexB::type(nal));
      if (u.keyframe) {
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types[0], 7);
        EXPECT_EQ(types[1], 8);
        EXPECT_EQ(types.back(), 5);
      } else {
        EXPECT_EQ(std::count(types.begin(), types.end(), 7) + std::count(types.begin(), types.end(), 8), 0);
        EXPECT_EQ(types.back(), 1);
      }
      out.write(reinterpret_cast<const char*>(u.annexB.data()), static_cast<std::streamsize>(u.annexB.size()));
    }
  }

  auto stream = run(
      "timeout 120 ffprobe -v error -f h264 -select_streams v:0 -show_entries stream=codec_name,profile,width,height "
      "-of default=nw=1 " +
      file);
  ASSERT_EQ(stream.status, 0) << stream.output;
  EXPECT_NE(stream.output.find("codec_name=h264"), std::string::npos) << stream.output;
  EXPECT_NE(stream.output.find("profile=Constrained Baseline"), std::string::npos) << stream.output;
  EXPECT_NE(stream.output.find("width=1920"), std::string::npos) << stream.output;
  EXPECT_NE(stream.output.find("height=1080"), std::string::npos) << stream.output;

  auto frames =
      run("timeout 120 ffprobe -v error -f h264 -select_streams v:0 -show_entries frame=key_frame,pict_type "
          "-of compact=p=0 " +
          file);
  ASSERT_EQ(frames.status, 0) << frames.output;
  std::istringstream lines(frames.output);
  std::string line;
  std::set<int> keyframes;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    EXPECT_TRUE(line.find("pict_type=I") != std::string::npos || line.find("pict_type=P") != std::string::npos) << line;
    if (line.find("key_frame=1") != std::string::npos) keyframes.insert(count);
    ++count;
  }
  EXPECT_EQ(count, kFrames);
  EXPECT_EQ(keyframes, forced);

  auto decode = run("timeout 120 ffmpeg -nostdin -v error -f h264 -i " + file + " -f null -");
  EXPECT_EQ(decode.status, 0);
  EXPECT_EQ(decode.output, "") << "every unit decodes cleanly";
}

}  // namespace
}  // namespace pontiq::media
