#include "pontiq/media/screen/h264_encoder.h"

#include <gtest/gtest.h>

#include "platform/video/scripted_compression.h"
#include "platform/video/testing/test_pattern.h"
#include "pontiq/media/screen/log_token.h"

namespace pontiq::media {
namespace {

namespace video = platform::video;
using video::Property;
using video::PropertyValue;

struct Recorded {
  std::vector<EncodedUnit> units;
  std::vector<std::string> drops;
};

class H264EncoderTest : public ::testing::Test {
 protected:
  std::expected<std::shared_ptr<H264Encoder>, EncoderError> make(H264Encoder::Settings settings = {64, 32}) {
    return H264Encoder::make(
        backend_, settings, [this](EncodedUnit u) { recorded_.units.push_back(std::move(u)); },
        [this](const std::string& reason) { recorded_.drops.push_back(reason); });
  }
  std::shared_ptr<video::ScriptedCompressionSession> session() { return backend_.sessions().back(); }

  video::ScriptedCompressionBackend backend_;
  Recorded recorded_;
  std::shared_ptr<const video::PixelBuffer> picture_ = video::testing::makeTestPattern(64, 32, 0);
};

TEST_F(H264EncoderTest, ConfiguresTheSessionInOrder) {
  auto encoder = make();
  ASSERT_TRUE(encoder) << encoder.error().description();
  EXPECT_EQ((*encoder)->profile(), "constrained-baseline-auto");
  EXPECT_EQ((*encoder)->settings(), H264Encoder::Settings(64, 32));
  auto s = session();
  EXPECT_EQ(s->width(), 64);
  EXPECT_EQ(s->height(), 32);
  EXPECT_EQ(s->codec(), video::Codec::kH264);
  using Call = std::tuple<Property, PropertyValue, video::Status>;
  const std::vector<Call> expected{
      {Property::kProfileLevel, video::ProfileLevel::kH264ConstrainedBaselineAutoLevel, 0},
      {Property::kRealTime, true, 0},
      {Property::kAllowFrameReordering, false, 0},
      {Property::kMaxKeyFrameIntervalDuration, 2.0, 0},
      {Property::kMaxKeyFrameInterval, int64_t{60}, 0},
      {Property::kExpectedFrameRate, int64_t{30}, 0},
      {Property::kAverageBitRate, int64_t{4'000'000}, 0},
      {Property::kDataRateLimits, std::vector<int64_t>{750'000, 1}, 0},
  };
  EXPECT_EQ(s->propertyCalls(), expected);
  EXPECT_EQ(s->prepareCalls(), 1);
}

TEST_F(H264EncoderTest, SettingsDefaultsAndTheKeyframeIntervalTruncated) {
  H264Encoder::Settings settings(1920, 1080);
  EXPECT_EQ(settings.fps, 30);
  EXPECT_EQ(settings.averageBitRate, 4'000'000);
  EXPECT_EQ(settings.peakBitRate, 6'000'000);
  EXPECT_EQ(settings.maxKeyframeIntervalSeconds, 2.0);
  settings.fps = 25;
  settings.maxKeyframeIntervalSeconds = 2.5;
  EXPECT_NE(settings, H264Encoder::Settings(1920, 1080));
  ASSERT_TRUE(make(settings));
  for (const auto& [key, value, status] : session()->propertyCalls()) {
    if (key == Property::kMaxKeyFrameInterval) {
      EXPECT_EQ(std::get<int64_t>(value), 62);
    }
    if (key == Property::kExpectedFrameRate) {
      EXPECT_EQ(std::get<int64_t>(value), 25);
    }
  }
}

TEST_F(H264EncoderTest, FallsBackToBaseline40) {
  backend_.propertyStatus = [](Property key, const PropertyValue& value) {
    bool autoLevel = key == Property::kProfileLevel &&
                     std::get<video::ProfileLevel>(value) == video::ProfileLevel::kH264ConstrainedBaselineAutoLevel;
    return autoLevel ? video::status::kPropertyNotSupported : video::status::kNoError;
  };
  auto encoder = make();
  ASSERT_TRUE(encoder);
  EXPECT_EQ((*encoder)->profile(), "baseline-4.0");
  auto calls = session()->propertyCalls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::get<1>(calls[1]), PropertyValue(video::ProfileLevel::kH264Baseline_4_0));
  ASSERT_TRUE((*encoder)->encode(picture_, 1, false));
}

TEST_F(H264EncoderTest, RefusedStepsFailConstructionAndEndTheSession) {
  struct Case {
    std::function<video::Status(Property, const PropertyValue&)> script;
    video::Status create = 0;
    video::Status prepare = 0;
    std::string description;
  };
  auto refuse = [](Property which, video::Status status) {
    return [which, status](Property key, const PropertyValue&) { return key == which ? status : 0; };
  };
  const Case cases[] = {
      {refuse(Property::kProfileLevel, -12900), 0, 0, "set profile failed: -12900"},
      {[](Property key, const PropertyValue& value) {
         // The second refusal's status is the one reported.
         if (key != Property::kProfileLevel) return 0;
         return std::get<video::ProfileLevel>(value) == video::ProfileLevel::kH264Baseline_4_0 ? -12902 : -12900;
       },
       0, 0, "set profile failed: -12902"},
      {refuse(Property::kRealTime, -12900), 0, 0, "set real-time failed: -12900"},
      {refuse(Property::kAllowFrameReordering, -1), 0, 0, "set no-reordering failed: -1"},
      {refuse(Property::kMaxKeyFrameIntervalDuration, -2), 0, 0, "set keyframe-duration failed: -2"},
      {refuse(Property::kMaxKeyFrameInterval, -3), 0, 0, "set keyframe-interval failed: -3"},
      {refuse(Property::kExpectedFrameRate, -4), 0, 0, "set frame-rate failed: -4"},
      {refuse(Property::kAverageBitRate, -5), 0, 0, "set bit-rate failed: -5"},
      {refuse(Property::kDataRateLimits, -6), 0, 0, "set data-rate-limit failed: -6"},
      {nullptr, 0, -12912, "VTCompressionSessionPrepareToEncodeFrames failed: -12912"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    backend_.propertyStatus = c.script;
    backend_.prepareStatus = c.prepare;
    auto encoder = make();
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().description(), c.description);
    EXPECT_TRUE(session()->invalidated()) << "the half-made session is ended";
  }
  auto sessions = backend_.sessions().size();
  backend_.createStatus = -12908;
  auto encoder = make();
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error(), EncoderError::vt("VTCompressionSessionCreate", -12908));
  EXPECT_EQ(backend_.sessions().size(), sessions);
}

TEST_F(H264EncoderTest, EncodesAndDeliversUnits) {
  auto encoder = *make();
  ASSERT_TRUE(encoder->encode(picture_, 1'000, true));
  ASSERT_TRUE(encoder->encode(picture_, 2'000, false));
  auto waiting = session()->waiting();
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_TRUE(waiting[0].options.forceKeyFrame);
  EXPECT_FALSE(waiting[1].options.forceKeyFrame);
  EXPECT_EQ(waiting[0].presentationTimeNs, 1'000);
  EXPECT_EQ(waiting[0].buffer, picture_);
  encoder->flush();
  EXPECT_EQ(session()->completeCalls(), 1);
  ASSERT_EQ(recorded_.units.size(), 2u);
  EXPECT_TRUE(recorded_.units[0].keyframe);
  EXPECT_EQ(recorded_.units[0].ptsNs, 1'000u) << "the time the encoder was given, carried to its unit";
  EXPECT_EQ(AnnexB::nalUnits(recorded_.units[0].annexB).size(), 3u) << "SPS, PPS, IDR";
  EXPECT_FALSE(recorded_.units[1].keyframe);
  EXPECT_EQ(recorded_.units[1].ptsNs, 2'000u);
  EXPECT_TRUE(recorded_.drops.empty());
}

TEST_F(H264EncoderTest, DropReasons) {
  auto encoder = *make();
  auto bad = video::scriptedH264Sample({{0x65}}, true, 0);
  bad->data->at(3) = 9;  // a length past the end
  struct Case {
    video::Status status;
    uint32_t flags;
    std::shared_ptr<const video::CompressedSample> sample;
    std::string reason;
  };
  const Case cases[] = {
      {0, video::info::kFrameDropped, nullptr, "encoder-dropped"},
      {-12902, video::info::kFrameDropped, nullptr, "encoder-dropped"},
      {-12902, 0, nullptr, "encoder-status--12902"},
      {-12902, 0, video::scriptedH264Sample({{0x41}}, false, 0), "encoder-status--12902"},
      {0, 0, nullptr, "encoder-status-0"},
      {0, 0, bad, "malformed-sample"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(encoder->encode(picture_, 5, false));
    ASSERT_TRUE(session()->emit(c.status, c.flags, c.sample));
    ASSERT_FALSE(recorded_.drops.empty());
    EXPECT_EQ(recorded_.drops.back(), c.reason);
  }
  EXPECT_EQ(recorded_.drops.size(), std::size(cases));
  EXPECT_TRUE(recorded_.units.empty());
}

TEST_F(H264EncoderTest, RefusalsInvalidationAndLateOutput) {
  auto encoder = *make();
  auto s = session();
  s->encodeStatus = -12902;
  auto refused = encoder->encode(picture_, 1, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), EncoderError::vt("VTCompressionSessionEncodeFrame", -12902));
  EXPECT_EQ(logToken(refused.error()), "VTCompressionSessionEncodeFrame-failed---12902");
  s->encodeStatus = 0;
  ASSERT_TRUE(encoder->encode(picture_, 2, false)) << "a refusal leaves the encoder usable";

  encoder->invalidate();
  encoder->invalidate();
  EXPECT_TRUE(s->invalidated());
  auto after = encoder->encode(picture_, 3, false);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), EncoderError::invalidated());
  EXPECT_EQ(after.error().description(), "encoder invalidated");
  encoder->flush();  // nothing to finish; harmless

  // Output the platform delivers after the encoder is gone reaches nobody.
  encoder.reset();
  EXPECT_TRUE(s->emitSample());
  EXPECT_TRUE(recorded_.units.empty());
  EXPECT_TRUE(recorded_.drops.empty());
}

TEST_F(H264EncoderTest, DestroyingTheEncoderEndsItsSession) {
  {
    auto encoder = *make();
    EXPECT_FALSE(session()->invalidated());
  }
  EXPECT_TRUE(session()->invalidated());
}

}  // namespace
}  // namespace pontiq::media
