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
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUtcDateTime(c.text), c.seconds) << c.text;
  }
}

}  // namespace
}  // namespace tal::base
