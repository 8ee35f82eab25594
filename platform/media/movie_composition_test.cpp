// The composition's timeline arithmetic and its insertion rules.
#include "platform/media/movie_composition.h"

#include <gtest/gtest.h>

namespace platform::media {
namespace {

TEST(MediaTimes, CompareExactlyAcrossTimescalesAndRoundWhenConverted) {
  EXPECT_EQ(compareTimes({135000, 90000}, {72000, 48000}), 0);
  EXPECT_LT(compareTimes({134999, 90000}, {72000, 48000}), 0);
  EXPECT_GT(compareTimes({0, 1}, {-1, 48000}), 0);
  EXPECT_EQ(convertTime({1, 3}, 90000), (MediaTime{30000, 90000}));
  EXPECT_EQ(convertTime({1, 48000}, 1000), (MediaTime{0, 1000}));
  EXPECT_EQ(convertTime({-72000, 48000}, 90000), (MediaTime{-135000, 90000}));
  EXPECT_EQ(convertTime({-1, 2000}, 1000), (MediaTime{-1, 1000}));  // half away from zero
  EXPECT_EQ(subtractTimes({0, 48000}, {-1500, 1000}), (MediaTime{72000, 48000}));
  EXPECT_DOUBLE_EQ(secondsOf(addTimes({90000, 90000}, {24000, 48000})), 1.5);
}

TEST(MutableComposition, TracksGrowAtTheirEndAndTheLongestIsTheDuration) {
  MutableComposition c;
  const auto video = c.addTrack(MediaType::kVideo);
  const auto audio = c.addTrack(MediaType::kAudio);
  ASSERT_TRUE(video && audio);
  EXPECT_NE(*video, *audio);
  const AssetTrack v{"video.mov", 0, MediaType::kVideo}, a{"narration.m4a", 0, MediaType::kAudio};
  const TimeRange oneAndAHalf{{0, 90000}, {135000, 90000}};
  EXPECT_TRUE(c.insertTimeRange(*video, oneAndAHalf, v, {0, 90000}));
  EXPECT_TRUE(c.insertTimeRange(*video, oneAndAHalf, v, {180000, 90000}));  // a gap before it
  EXPECT_EQ(c.track(*video)->timeRange().duration, (MediaTime{315000, 90000}));

  struct Refused {
    const char* name;
    int32_t track;
    TimeRange range;
    AssetTrack source;
    MediaTime at;
  };
  const Refused refused[] = {
      {"inside the content", *video, oneAndAHalf, v, {300000, 90000}},
      {"another media type", *video, oneAndAHalf, a, {315000, 90000}},
      {"an empty range", *audio, {{0, 48000}, {0, 48000}}, a, {0, 48000}},
      {"before zero", *audio, {{0, 48000}, {480, 48000}}, a, {-1, 48000}},
      {"no such track", 99, oneAndAHalf, v, {0, 90000}},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(c.insertTimeRange(r.track, r.range, r.source, r.at));
  }
  EXPECT_EQ(c.track(*video)->segments.size(), 2u);
  EXPECT_TRUE(c.track(*audio)->isEmpty());
  EXPECT_EQ(compareTimes(c.duration(), {3500, 1000}), 0);

  EXPECT_TRUE(c.insertTimeRange(*audio, {{0, 48000}, {192000, 48000}}, a, {24000, 48000}));
  EXPECT_EQ(compareTimes(c.duration(), {4500, 1000}), 0);
  c.removeTrack(*audio);
  EXPECT_EQ(c.track(*audio), nullptr);
  EXPECT_EQ(compareTimes(c.duration(), {3500, 1000}), 0);
}

}  // namespace
}  // namespace platform::media
