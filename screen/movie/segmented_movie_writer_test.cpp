#include "screen/movie/segmented_movie_writer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/media/sim_movie_file_writer.h"
#include "screen/capture/test_dir.h"

namespace tal::screen {
namespace {

using platform::media::MediaTime;
using platform::media::SimMovieFileWriterFactory;
using platform::media::SimWriterScript;
using platform::media::WriterStatus;
using platform::video::PixelBuffer;
using platform::video::PixelFormat;
using Kind = SegmentedMovieWriter::Outcome::Kind;
using Segment = TakeManifest::VideoSegment;

constexpr uint64_t kMs = 1'000'000;

std::shared_ptr<PixelBuffer> picture(int width, int height) {
  return PixelBuffer::make(PixelFormat::kBGRA, width, height);
}

MediaTime ns(uint64_t n) {
  return {static_cast<int64_t>(n), 1'000'000'000};
}

std::optional<std::vector<Segment>> finishNow(SegmentedMovieWriter& w, uint64_t endTakeNs) {
  std::optional<std::vector<Segment>> out;
  int calls = 0;
  w.finish(endTakeNs, [&](std::vector<Segment> s) {
    ++calls;
    out = std::move(s);
  });
  EXPECT_LE(calls, 1);
  return out;
}

TEST(MovieOutputSettingsTest, FollowTheEncoding) {
  struct Case {
    int64_t fps;
    double keyframeSeconds;
    CapturePixelFormat format;
    int64_t expectedFps, maxKeyFrames;
    platform::media::HevcProfile profile;
  };
  using platform::media::HevcProfile;
  const Case cases[] = {
      {10, 10.0, CapturePixelFormat::rgbaHalf, 10, 100, HevcProfile::kMain10AutoLevel},  // the defaults
      {10, 10.0, CapturePixelFormat::ycbcr10, 10, 100, HevcProfile::kMain10AutoLevel},
      {30, 2.0, CapturePixelFormat::bgra8, 30, 60, HevcProfile::kMainAutoLevel},
      {1, 1.4, CapturePixelFormat::bgra8, 1, 1, HevcProfile::kMainAutoLevel},    // below 1.5
      {1, 1.5, CapturePixelFormat::bgra8, 1, 2, HevcProfile::kMainAutoLevel},    // half away from zero
      {10, 0.04, CapturePixelFormat::bgra8, 10, 1, HevcProfile::kMainAutoLevel}, // below one frame
      {10, 0.0, CapturePixelFormat::bgra8, 10, 1, HevcProfile::kMainAutoLevel},
      {0, 10.0, CapturePixelFormat::bgra8, 1, 10, HevcProfile::kMainAutoLevel},  // fps below 1 is 1
      {-5, 10.0, CapturePixelFormat::bgra8, 1, 10, HevcProfile::kMainAutoLevel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.fps << " fps, " << c.keyframeSeconds << " s, " << rawValue(c.format));
    VideoEncoding e{c.fps, c.format, 0.75, c.keyframeSeconds, 1.0};
    const auto s = outputSettings(e, PixelSize{1280, 800});
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 800);
    EXPECT_EQ(s.profile, c.profile);
    EXPECT_EQ(s.expectedSourceFrameRate, c.expectedFps);
    EXPECT_EQ(s.maxKeyFrameInterval, c.maxKeyFrames);
    EXPECT_EQ(s.maxKeyFrameIntervalDuration, c.keyframeSeconds);
    EXPECT_EQ(s.quality, 0.75);
    EXPECT_EQ(s.color, platform::media::ColorProperties::kITU_R_709_2);
    EXPECT_FALSE(s.allowFrameReordering);
  }
}

TEST(MovieOutputSettingsTest, NamesAndErrorTexts) {
  EXPECT_EQ(SegmentedMovieWriter::fileName(0), "video.mov");
  EXPECT_EQ(SegmentedMovieWriter::fileName(1), "video.1.mov");
  EXPECT_EQ(SegmentedMovieWriter::fileName(12), "video.12.mov");
  using K = MovieWriterError::Kind;
  EXPECT_EQ((MovieWriterError{K::settingsRejected, "1280x800 rgbahalf"}).description(),
            "AVAssetWriter rejected HEVC output settings for 1280x800 rgbahalf");
  EXPECT_EQ((MovieWriterError{K::startFailed, "unknown"}).description(), "AVAssetWriter.startWriting failed: unknown");
  EXPECT_EQ((MovieWriterError{K::cannotAddInput, ""}).description(), "AVAssetWriter cannot add the video input");
  EXPECT_EQ((MovieWriterError{K::writerError, "file exists"}).description(), "file exists");
}

class SegmentedMovieWriterTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }
  std::unique_ptr<SegmentedMovieWriter> writer(VideoEncoding e = {}) {
    return std::make_unique<SegmentedMovieWriter>(factory_, dir_.path(), e);
  }
  testing::TempDir dir_;
  SimMovieFileWriterFactory factory_;
};

TEST_F(SegmentedMovieWriterTest, FirstFrameOfThePreparedSizeGoesIntoVideoMovAtItsTakeTime) {
  auto w = writer();
  ASSERT_TRUE(w->prepare(PixelSize{640, 480}).has_value());
  EXPECT_EQ(w->currentSize(), (PixelSize{640, 480}));
  EXPECT_EQ(w->append(picture(640, 480), 0), (SegmentedMovieWriter::Outcome{Kind::appended, 0, {}}));
  EXPECT_EQ(w->append(picture(640, 480), 100 * kMs), (SegmentedMovieWriter::Outcome{Kind::appended, 0, {}}));

  auto records = factory_.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r.path, path("video.mov"));
  EXPECT_FALSE(r.optimizeForNetworkUse);
  EXPECT_EQ(r.fragmentInterval, (MediaTime{1000, 1000}));
  ASSERT_EQ(r.inputs.size(), 1u);
  EXPECT_TRUE(r.inputs[0].expectsMediaDataInRealTime);
  EXPECT_EQ(r.inputs[0].mediaTimeScale, 90000);
  EXPECT_EQ(r.inputs[0].settings, platform::media::InputSettings(outputSettings(VideoEncoding{}, {640, 480})));
  EXPECT_EQ(r.sessionStart, (MediaTime{0, 1'000'000'000}));
  ASSERT_EQ(r.samples.size(), 2u);
  EXPECT_EQ(r.samples[0].time, ns(0));
  EXPECT_EQ(r.samples[1].time, ns(100 * kMs));

  auto segments = finishNow(*w, 150 * kMs);
  ASSERT_TRUE(segments.has_value());
  EXPECT_EQ(*segments, (std::vector<Segment>{{"video.mov", 0.0, 150.0, 640, 480}}));
  records = factory_.records();
  EXPECT_EQ(records[0].sessionEnd, ns(150 * kMs));
  EXPECT_TRUE(records[0].markedFinished);
  EXPECT_EQ(records[0].finishCalls, 1);
  EXPECT_EQ(w->frameCounts(), (std::vector<int64_t>{2}));
  EXPECT_EQ(w->totalBytes(), 2000u);
  EXPECT_TRUE(w->errors().empty());
}

TEST_F(SegmentedMovieWriterTest, FirstFrameOfAnotherSizeReopensVideoMov) {
  auto w = writer();
  ASSERT_TRUE(w->prepare(PixelSize{640, 480}).has_value());
  EXPECT_EQ(w->append(picture(800, 600), 40 * kMs).kind, Kind::appended);
  auto records = factory_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].cancelled);
  EXPECT_EQ(records[1].path, path("video.mov"));
  EXPECT_EQ(records[1].samples.at(0).time, ns(0)) << "presentation time 0 at the frame's take time";
  EXPECT_EQ(*finishNow(*w, 90 * kMs), (std::vector<Segment>{{"video.mov", 40.0, 90.0, 800, 600}}));
}

TEST_F(SegmentedMovieWriterTest, SizeChangeAfterFramesRollsWithAbuttingSummaries) {
  auto w = writer();
  ASSERT_TRUE(w->prepare(PixelSize{640, 480}).has_value());
  EXPECT_EQ(w->append(picture(640, 480), 0).segment, 0);
  EXPECT_EQ(w->append(picture(640, 480), 100 * kMs).segment, 0);
  EXPECT_EQ(w->append(picture(320, 240), 250 * kMs), (SegmentedMovieWriter::Outcome{Kind::appended, 1, {}}));
  EXPECT_EQ(w->append(picture(320, 240), 350 * kMs).segment, 1);
  EXPECT_EQ(w->currentSize(), (PixelSize{320, 240}));

  auto records = factory_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].sessionEnd, ns(250 * kMs)) << "the old segment ends at the new frame";
  EXPECT_EQ(records[0].finishCalls, 1);
  EXPECT_EQ(records[1].path, path("video.1.mov"));
  EXPECT_EQ(records[1].samples.at(0).time, ns(0));
  EXPECT_EQ(records[1].samples.at(1).time, ns(100 * kMs));

  const std::vector<Segment> expected{{"video.mov", 0.0, 250.0, 640, 480}, {"video.1.mov", 250.0, 400.0, 320, 240}};
  EXPECT_EQ(w->summaries(400 * kMs), expected);
  EXPECT_EQ(*finishNow(*w, 400 * kMs), expected);
  EXPECT_EQ(factory_.records()[0].finishCalls, 1) << "a rolled segment is not finished twice";
  EXPECT_EQ(factory_.records()[1].sessionEnd, ns(150 * kMs));
  EXPECT_EQ(w->frameCounts(), (std::vector<int64_t>{2, 2}));
  EXPECT_EQ(w->totalBytes(), 4000u);
}

TEST_F(SegmentedMovieWriterTest, SizeChangeBeforeAnyFrameReusesTheIndex) {
  auto w = writer();
  ASSERT_TRUE(w->prepare(PixelSize{640, 480}).has_value());
  ASSERT_EQ(w->append(picture(640, 480), 0).kind, Kind::appended);
  factory_.script("video.1.mov", SimWriterScript{.notReady = true});
  EXPECT_EQ(w->append(picture(320, 240), 100 * kMs).kind, Kind::droppedNotReady);
  EXPECT_TRUE(std::filesystem::exists(path("video.1.mov")));
  factory_.script("video.1.mov", SimWriterScript{});
  EXPECT_EQ(w->append(picture(200, 100), 200 * kMs), (SegmentedMovieWriter::Outcome{Kind::appended, 1, {}}));

  auto records = factory_.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[1].cancelled);
  EXPECT_EQ(records[2].path, path("video.1.mov"));
  EXPECT_EQ(*finishNow(*w, 300 * kMs),
            (std::vector<Segment>{{"video.mov", 0.0, 200.0, 640, 480}, {"video.1.mov", 200.0, 300.0, 200, 100}}));
  EXPECT_TRUE(w->errors().empty()) << "not ready is no error";
}

TEST_F(SegmentedMovieWriterTest, SizeSeenBeforeOpensANewSegmentNotTheFinishedOne) {
  // A → B → A where B got no frame: the first A segment is closed, so A continues in video.1.mov.
  auto w = writer();
  ASSERT_TRUE(w->prepare(PixelSize{640, 480}).has_value());
  ASSERT_EQ(w->append(picture(640, 480), 0).kind, Kind::appended);
  factory_.script("video.1.mov", SimWriterScript{.notReady = true});
  EXPECT_EQ(w->append(picture(320, 240), 100 * kMs).kind, Kind::droppedNotReady);
  factory_.script("video.1.mov", SimWriterScript{});
  EXPECT_EQ(w->append(picture(640, 480), 200 * kMs), (SegmentedMovieWriter::Outcome{Kind::appended, 1, {}}));
  EXPECT_EQ(w->append(picture(640, 480), 300 * kMs).segment, 1);
  EXPECT_EQ(*finishNow(*w, 400 * kMs),
            (std::vector<Segment>{{"video.mov", 0.0, 200.0, 640, 480}, {"video.1.mov", 200.0, 400.0, 640, 480}}));
  EXPECT_EQ(factory_.records()[0].samples.size(), 1u);
  EXPECT_EQ(w->frameCounts(), (std::vector<int64_t>{1, 2}));
}

TEST_F(SegmentedMovieWriterTest, FinishEnds) {
  {
    auto w = writer();
    EXPECT_EQ(finishNow(*w, 5 * kMs), std::vector<Segment>{}) << "no segment";
    EXPECT_EQ(w->totalBytes(), 0u);
  }
  {
    // The last frame is later than the end: the summary ends at the frame, the session just after.
    auto w = writer();
    ASSERT_TRUE(w->prepare(PixelSize{64, 64}).has_value());
    ASSERT_EQ(w->append(picture(64, 64), 0).kind, Kind::appended);
    ASSERT_EQ(w->append(picture(64, 64), 500 * kMs).kind, Kind::appended);
    EXPECT_EQ(*finishNow(*w, 400 * kMs), (std::vector<Segment>{{"video.mov", 0.0, 500.0, 64, 64}}));
    EXPECT_EQ(factory_.records().back().sessionEnd, ns(500 * kMs + 1));
  }
  {
    // A prepared segment without frames is finished without a session end.
    auto w = writer();
    ASSERT_TRUE(w->prepare(PixelSize{64, 64}).has_value());
    EXPECT_EQ(*finishNow(*w, 70 * kMs), (std::vector<Segment>{{"video.mov", 0.0, 70.0, 64, 64}}));
    EXPECT_EQ(factory_.records().back().finishCalls, 1);
    EXPECT_FALSE(factory_.records().back().sessionEnd.has_value());
  }
}

TEST_F(SegmentedMovieWriterTest, DiscardPrepared) {
  auto w = writer();
  ASSERT_TRUE(w->prepare(PixelSize{64, 64}).has_value());
  ASSERT_TRUE(std::filesystem::exists(path("video.mov")));
  w->discardPrepared();
  EXPECT_FALSE(std::filesystem::exists(path("video.mov")));
  EXPECT_TRUE(factory_.records()[0].cancelled);
  EXPECT_EQ(w->currentSize(), std::nullopt);
  EXPECT_EQ(finishNow(*w, 0), std::vector<Segment>{});

  auto w2 = writer();
  ASSERT_TRUE(w2->prepare(PixelSize{64, 64}).has_value());
  ASSERT_EQ(w2->append(picture(64, 64), 0).kind, Kind::appended);
  w2->discardPrepared();
  EXPECT_TRUE(std::filesystem::exists(path("video.mov"))) << "a segment with a frame stays";
  EXPECT_FALSE(factory_.records()[1].cancelled);
  EXPECT_EQ(w2->frameCounts(), (std::vector<int64_t>{1}));
}

TEST_F(SegmentedMovieWriterTest, ExistingVideoMovIsReplaced) {
  testing::writeFile(path("video.mov"), "an older take");
  auto w = writer();
  ASSERT_TRUE(w->prepare(PixelSize{64, 64}).has_value()) << "the writer refuses to create over a file";
  EXPECT_EQ(testing::readFile(path("video.mov")), "");
}

TEST_F(SegmentedMovieWriterTest, PrepareFailuresPassThrough) {
  struct Case {
    SimWriterScript script;
    std::string description;
  };
  const Case cases[] = {
      {{.refuseSettings = true}, "AVAssetWriter rejected HEVC output settings for 1280x800 rgbahalf"},
      {{.refuseInput = true}, "AVAssetWriter cannot add the video input"},
      {{.startFails = true, .startError = "disk full"}, "AVAssetWriter.startWriting failed: disk full"},
      {{.startFails = true}, "AVAssetWriter.startWriting failed: unknown"},
      {{.createError = "no such directory"}, "no such directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    factory_.script("video.mov", c.script);
    auto w = writer();
    auto prepared = w->prepare(PixelSize{1280, 800});
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().description(), c.description);
    EXPECT_EQ(w->currentSize(), std::nullopt);
    EXPECT_TRUE(w->errors().empty());
  }
}

TEST_F(SegmentedMovieWriterTest, OpeningFailureAtAppendIsRecordedAndRetriedWithTheSameIndex) {
  auto w = writer(VideoEncoding{.pixelFormat = CapturePixelFormat::bgra8});
  ASSERT_TRUE(w->prepare(PixelSize{64, 64}).has_value());
  ASSERT_EQ(w->append(picture(64, 64), 0).kind, Kind::appended);
  factory_.script("video.1.mov", SimWriterScript{.refuseSettings = true});
  const auto failed = w->append(picture(66, 48), 100 * kMs);
  EXPECT_EQ(failed.kind, Kind::failed);
  EXPECT_EQ(failed.message, "AVAssetWriter rejected HEVC output settings for 66x48 bgra");
  EXPECT_EQ(w->errors(), (std::vector<std::string>{"segment 1 66x48: AVAssetWriter rejected HEVC output settings for 66x48 bgra"}));
  factory_.script("video.1.mov", SimWriterScript{});
  EXPECT_EQ(w->append(picture(66, 48), 200 * kMs), (SegmentedMovieWriter::Outcome{Kind::appended, 1, {}}));
  EXPECT_EQ(*finishNow(*w, 300 * kMs),
            (std::vector<Segment>{{"video.mov", 0.0, 200.0, 64, 64}, {"video.1.mov", 200.0, 300.0, 66, 48}}));
}

TEST_F(SegmentedMovieWriterTest, FailedAppendsAndFinishesAreRecorded) {
  struct Case {
    const char* what;
    SimWriterScript script;
    std::vector<Kind> outcomes;  // three appends
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"not ready", {.notReady = true}, {Kind::droppedNotReady, Kind::droppedNotReady, Kind::droppedNotReady}, {}},
      {"append fails with an error",
       {.failAppendAt = 1, .appendError = "disk full"},
       {Kind::appended, Kind::failed, Kind::failed},
       {"segment 0: disk full", "segment 0: disk full", "segment 0: disk full"}},
      {"append fails without an error",
       {.failAppendAt = 2},
       {Kind::appended, Kind::appended, Kind::failed},
       {"segment 0: append returned false", "segment 0: segment 0 not writing (status 3)"}},
      {"finish fails without an error",
       {.finishStatus = WriterStatus::kFailed},
       {Kind::appended, Kind::appended, Kind::appended},
       {"segment 0: finish status 3"}},
      {"finish fails with an error",
       {.finishStatus = WriterStatus::kFailed, .finishError = "no space"},
       {Kind::appended, Kind::appended, Kind::appended},
       {"segment 0: no space"}},
      {"finish ends cancelled",
       {.finishStatus = WriterStatus::kCancelled},
       {Kind::appended, Kind::appended, Kind::appended},
       {"segment 0: finish status 4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    factory_.script("video.mov", c.script);
    auto w = writer();
    ASSERT_TRUE(w->prepare(PixelSize{64, 64}).has_value());
    std::vector<Kind> outcomes;
    for (int i = 0; i < 3; ++i) outcomes.push_back(w->append(picture(64, 64), static_cast<uint64_t>(i) * 100 * kMs).kind);
    EXPECT_EQ(outcomes, c.outcomes);
    auto segments = finishNow(*w, 300 * kMs);
    ASSERT_TRUE(segments.has_value());
    EXPECT_EQ(segments->size(), 1u) << "a segment that failed still has its summary";
    EXPECT_EQ(w->errors(), c.errors);
    std::filesystem::remove(path("video.mov"));
  }
}

TEST_F(SegmentedMovieWriterTest, FinishWaitsForEverySegmentClosing) {
  factory_.setDefaultScript(SimWriterScript{.finishStatus = WriterStatus::kFailed, .finishError = "late", .holdFinish = true});
  auto w = writer();
  ASSERT_TRUE(w->prepare(PixelSize{64, 64}).has_value());
  ASSERT_EQ(w->append(picture(64, 64), 0).kind, Kind::appended);
  ASSERT_EQ(w->append(picture(32, 32), 100 * kMs).kind, Kind::appended);  // video.mov closes in the background
  int calls = 0;
  std::vector<Segment> got;
  w->finish(200 * kMs, [&](std::vector<Segment> s) {
    ++calls;
    got = std::move(s);
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(factory_.releaseFinishes(), 2);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(w->errors(), (std::vector<std::string>{"segment 0: late", "segment 1: late"}));

  // A writer released before its segments close drops their late messages; the segments stay alive
  // until their completions have run.
  auto early = writer();
  ASSERT_TRUE(early->prepare(PixelSize{64, 64}).has_value());
  ASSERT_EQ(early->append(picture(64, 64), 0).kind, Kind::appended);
  early->finish(10 * kMs, [&](std::vector<Segment>) { ++calls; });
  early.reset();
  EXPECT_EQ(factory_.releaseFinishes(), 1);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tal::screen
