#include "base/utc_time.h"

#include <gtest/gtest.h>

namespace tal::base {
namespace {

TEST(UtcTime, ReadsRealDatesAndNothingElse) {
  struct Case {
    const char* text;
    std::optional<int64_t> seconds;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00", 0},
      {"2026-12-17T11:45:35", 1797507935},
      {"2024-02-29T23:59:59", 1709251199},  // a leap day
      {"1969-12-31T23:59:59", -1},
      {"2023-02-29T00:00:00", std::nullopt},  // not a leap year
      {"2026-13-01T00:00:00", std::nullopt},
      {"2026-00-10T00:00:00", std::nullopt},
      {"2026-04-31T00:00:00", std::nullopt},
      {"2026-01-01T24:00:00", std::nullopt},
      {"2026-01-01T00:60:00", std::nullopt},
      {"2026-01-01T00:00:60", std::nullopt},  // no leap second
      {"2026-01-01 00:00:00", std::nullopt},
      {"2026-01-01T00:00:0x", std::nullopt},
      {"2026-1-01T00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00Z", std::nullopt},  // the zone is the caller's
      {"2026-01-01t00:00:00", std::nullopt},   // its one form, in upper case
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUtcDateTime(c.text), c.seconds) << c.text;
  }
}

// Every form RFC 3339 gives a date-time, and where each lands; anything else reads as nothing.
TEST(UtcTime, ReadsEveryRfc3339DateTime) {
  struct Case {
    const char* text;
    std::optional<UtcInstant> instant;
  };
  const UtcInstant five{1'767'225'605, 0};  // 2026-01-01T00:00:05Z
  const UtcInstant leap{1'483'228'800, 0};  // 2017-01-01T00:00:00Z, as the clock counts 2016-12-31T23:59:60Z
  const Case cases[] = {
      {"2026-01-01T00:00:05Z", five},
      {"2026-01-01T00:00:05.000Z", five},
      {"2026-01-01t00:00:05.000z", five},
      {"2026-01-01T14:00:05.000+14:00", five},
      {"2025-12-31T10:00:05-14:00", five},
      {"2026-01-01T05:30:05+05:30", five},
      {"2026-01-01T00:00:05-00:00", five},  // an unknown local offset: the time is UTC's
      {"2026-01-01T00:00:05.5Z", UtcInstant{1'767'225'605, 500'000'000}},
      {"2026-01-01T00:00:05.123456Z", UtcInstant{1'767'225'605, 123'456'000}},
      {"2026-01-01T00:00:05.1234567891234Z", UtcInstant{1'767'225'605, 123'456'789}},
      {"1969-12-31T23:59:59.999Z", UtcInstant{-1, 999'000'000}},
      {"0000-01-01T00:00:00Z", UtcInstant{-62'167'219'200, 0}},
      {"9999-12-31T23:59:59Z", UtcInstant{253'402'300'799, 0}},
      {"2016-12-31T23:59:60Z", leap},
      {"2016-12-31T15:59:60-08:00", leap},
      {"2017-01-01T08:59:60+09:00", leap},
      {"2015-06-30T23:59:60.5Z", UtcInstant{1'435'708'800, 500'000'000}},
      {"2026-01-01T00:00:60Z", std::nullopt},  // no month ends there
      {"2016-12-31T23:58:60Z", std::nullopt},  // nor a day
      {"2016-12-30T23:59:60Z", std::nullopt},
      {"2016-12-31T23:59:60+01:00", std::nullopt},  // 22:59 UTC
      {"2016-12-31T23:59:61Z", std::nullopt},
      {"2026-01-01T00:00:05", std::nullopt},    // the zone is required
      {"2026-01-01T00:00:05.Z", std::nullopt},  // a point needs digits
      {"2026-01-01T00:00:05,5Z", std::nullopt},
      {"2026-01-01 00:00:05Z", std::nullopt},
      {"2026-01-01T00:00:05+1400", std::nullopt},
      {"2026-01-01T00:00:05+14", std::nullopt},
      {"2026-01-01T00:00:05+24:00", std::nullopt},
      {"2026-01-01T00:00:05+14:60", std::nullopt},
      {"2026-01-01T00:00:05ZZ", std::nullopt},
      {"2026-01-01T00:00:05Z ", std::nullopt},
      {"2026-01-01T00:00:05.000x", std::nullopt},
      {"2026-02-29T00:00:00Z", std::nullopt},
      {"2026-01-01T24:00:00Z", std::nullopt},
      {"2026-1-01T00:00:05Z", std::nullopt},
      {"+2026-01-01T00:00:05Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseRfc3339DateTime(c.text), c.instant) << c.text;
  }
}

}  // namespace
}  // namespace tal::base
