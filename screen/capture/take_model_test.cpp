#include "screen/capture/take_model.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <regex>
#include <unordered_set>

#include "sidecar/core/host_clock.h"

namespace tal::screen {
namespace {

class CountingRandom final : public RandomSource {
 public:
  uint64_t next() override { return value_++; }

 private:
  uint64_t value_ = 0;
};

TEST(CaptureTarget, DisplayIDStringAndKinds) {
  CaptureTarget t;
  t.displayID = 0;
  EXPECT_EQ(t.displayIDString(), "disp_0");
  t.displayID = 4294967295u;
  EXPECT_EQ(t.displayIDString(), "disp_4294967295");
  for (auto k : {CaptureTarget::Kind::window, CaptureTarget::Kind::display, CaptureTarget::Kind::area}) {
    EXPECT_EQ(captureTargetKind(rawValue(k)), k);
  }
  EXPECT_FALSE(captureTargetKind("Window"));
  EXPECT_FALSE(captureTargetKind(""));
}

TEST(PixelSize, DescriptionAndCount) {
  const PixelSize s{1920, 1080};
  EXPECT_EQ(s.description(), "1920x1080");
  EXPECT_EQ(s.pixelCount(), 2'073'600);
  std::unordered_set<PixelSize> set{s, PixelSize{1080, 1920}, s};
  EXPECT_EQ(set.size(), 2u);
}

TEST(ClockAnchor, MillisecondsTruncateTowardZero) {
  const ClockAnchor a{5'000'000'000ull, UtcTime{1000}};
  struct Case {
    uint64_t host;
    int64_t ms;
  };
  for (const Case c : {Case{5'001'999'999, 1}, Case{4'999'000'001, 0}, Case{4'998'000'000, -2}, Case{5'000'000'000, 0},
                       Case{0, -5000}}) {
    EXPECT_EQ(a.ms(c.host), c.ms) << c.host;
  }
  // A host time far before t0 wraps into a negative difference instead of trapping.
  const ClockAnchor early{1, UtcTime{0}};
  EXPECT_EQ(early.ms(0), 0);
  EXPECT_EQ((ClockAnchor{UINT64_MAX, UtcTime{0}}.ms(0)), 0);
}

TEST(ClockAnchor, UtcMovesByTheSignedDifference) {
  const ClockAnchor a{5'000'000'000ull, UtcTime{1'767'225'600.0}};
  EXPECT_EQ(a.utc(5'000'000'000ull), a.t0UTC);
  EXPECT_DOUBLE_EQ(a.utc(6'500'000'000ull).secondsSince1970, 1'767'225'601.5);
  EXPECT_DOUBLE_EQ(a.utc(4'750'000'000ull).secondsSince1970, 1'767'225'599.75);
}

TEST(RFC3339, FormatsUtcWithThreeFractionDigits) {
  // The local zone must not matter.
  ::setenv("TZ", "Asia/Kathmandu", 1);
  struct Case {
    double seconds;
    const char* text;
  };
  for (const Case c :
       {Case{0, "1970-01-01T00:00:00.000Z"}, Case{0.5, "1970-01-01T00:00:00.500Z"},
        Case{1'767'225'601.234567890, "2026-01-01T00:00:01.234Z"}, Case{1'797'312'502.1239, "2026-12-15T05:28:22.123Z"},
        Case{-0.001, "1969-12-31T23:59:59.999Z"}, Case{951'782'400, "2000-02-29T00:00:00.000Z"}}) {
    EXPECT_EQ(RFC3339::string(UtcTime{c.seconds}), c.text) << c.seconds;
  }
  ::unsetenv("TZ");
}

TEST(RFC3339, ReadsBackWhatItWritesAndWhatAPersonWrites) {
  for (const double seconds : {0.0, 0.5, 1'767'225'601.234, 1'797'312'502.123, -0.001, 951'782'400.0}) {
    const std::string text = RFC3339::string(UtcTime{seconds});
    const auto back = RFC3339::parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(RFC3339::string(*back), text);
    EXPECT_NEAR(back->secondsSince1970, seconds, 1e-6) << text;
  }
  for (const char* text : {"2026-12-15T05:28:22.123Z", "2026-12-15t14:28:22.123456+09:00", "2026-12-15T05:28:22.123z",
                           "2026-12-14T23:28:22.1239-06:00"}) {
    const auto t = RFC3339::parse(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(RFC3339::string(*t), "2026-12-15T05:28:22.123Z") << text;
  }
  for (const char* text : {"", "yesterday", "2026-12-15T05:28:22.123", "2026-12-15 05:28:22.123Z",
                           "2026-02-30T00:00:00.000Z", "2026-13-01T00:00:00.000Z", "2026-12-15T24:00:00.000Z",
                           "2026-12-15T05:60:00.000Z", "2026-12-15T05:28:2x.123Z", "+026-12-15T05:28:22.123Z"}) {
    EXPECT_FALSE(RFC3339::parse(text)) << text;
  }
}

TEST(HostTime, MediaTimeStampsBecomeHostNanoseconds) {
  EXPECT_EQ(HostTime::nanos(MediaTime{3, 2, MediaTime::kValid, 0}), 1'500'000'000u);
  EXPECT_EQ(HostTime::nanos(MediaTime{1'234'567'891, 1'000'000'000, MediaTime::kValid, 0}), 1'234'567'891u);
  EXPECT_EQ(HostTime::nanos(MediaTime{1, 3, MediaTime::kValid, 0}), 333'333'333u);
  EXPECT_EQ(HostTime::nanos(MediaTime{5, 1, 0, 0}), 0u);
  EXPECT_EQ(HostTime::nanos(MediaTime{5, 0, MediaTime::kValid, 0}), 0u);
  EXPECT_EQ(HostTime::nanosFromMachTicks(42), sidecar::core::HostClock::ticksToNanos(42));
}

TEST(TakeID, LayoutOfAVersion7Uuid) {
  CountingRandom random;
  // 2026-01-01T00:00:00.000Z is 1767225600000 ms = 0x019b76da_a800.
  const std::string id = TakeID::make(UtcTime{1'767'225'600.0}, random);
  EXPECT_EQ(id, "019b76da-a800-7001-8203-040506070809");
  EXPECT_EQ(TakeID::timestampMs(id), 1'767'225'600'000ull);

  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (int i = 0; i < 50; ++i) {
    const auto random_id = TakeID::make(UtcTime{1'700'000'000.123 + i});
    ASSERT_TRUE(std::regex_match(random_id, shape)) << random_id;
    EXPECT_EQ(TakeID::timestampMs(random_id), 1'700'000'000'123ull + static_cast<uint64_t>(i) * 1000);
  }
  EXPECT_NE(TakeID::make(UtcTime{1}), TakeID::make(UtcTime{1}));
}

TEST(TakeID, BeforeTheEpochUsesZeroTime) {
  const std::string id = TakeID::make(UtcTime{-86400});
  EXPECT_EQ(id.substr(0, 15), "00000000-0000-7");
  EXPECT_EQ(TakeID::timestampMs(id), 0u);
}

TEST(TakeID, DatesBeyondSixtyFourBitsTakeTheLargestTime) {
  for (const double seconds : {std::numeric_limits<double>::infinity(), 1e300, 1.8446744073709552e16}) {
    const std::string id = TakeID::make(UtcTime{seconds});
    EXPECT_EQ(id.substr(0, 15), "ffffffff-ffff-7") << seconds;
  }
  // Just inside the range the low 48 bits are taken as they are.
  const std::string id = TakeID::make(UtcTime{281'474'976'710.656});  // 2^48 ms
  EXPECT_EQ(id.substr(0, 15), "00000000-0000-7");
}

TEST(TakeID, TimestampOfOtherTextsIsNothing) {
  for (const char* text :
       {"", "not a uuid", "9f1c2a3b-4d5e-4f60-8a7b-1c2d3e4f5a6b", "019b7699-4000-7001-8203-04050607080",
        "019b7699x4000-7001-8203-040506070809", "019b7699-4000-7001-8203-04050607080g"}) {
    EXPECT_FALSE(TakeID::timestampMs(text)) << text;
  }
  // Upper-case hex is still a UUID.
  EXPECT_EQ(TakeID::timestampMs("019B76DA-A800-7001-8203-040506070809"), 1'767'225'600'000ull);
}

}  // namespace
}  // namespace tal::screen
