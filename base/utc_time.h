#pragma once
// Calendar times in UTC, as the programs' files write them and as a person may write them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tal::base {

// "YYYY-MM-DDTHH:MM:SS" (those 19 characters exactly: a real date, hours 00 to 23, no leap second) as
// seconds since 1970-01-01T00:00:00Z; nothing for anything else. What follows it in a file (a fraction
// of a second, the zone) is the caller's to read. Files with one fixed form read theirs through this.
std::optional<int64_t> parseUtcDateTime(std::string_view text);

// An instant to the nanosecond: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds after them.
struct UtcInstant {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;  // 0 to 999,999,999
  auto operator<=>(const UtcInstant&) const = default;
};

// Any RFC 3339 date-time, as a program or a person writes it: "2026-01-01T00:00:05Z",
// "2026-01-01t14:00:05.250+14:00", with T and Z in either case, a fraction of any number of digits
// (those past the nanosecond dropped) and a zone (Z or ±HH:MM, -00:00 meaning UTC) always given.
// Second 60 only where a leap second can fall, 23:59 UTC on the last day of a month, and counted as
// the system clock counts it: as the next minute's start. Nothing for any other text.
std::optional<UtcInstant> parseRfc3339DateTime(std::string_view text);

}  // namespace tal::base
