#pragma once
// Calendar times in UTC, as the programs' files write them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tal::base {

// "YYYY-MM-DDTHH:MM:SS" (those 19 characters exactly: a real date, hours 00 to 23, no leap second) as
// seconds since 1970-01-01T00:00:00Z; nothing for anything else. What follows it in a file (a fraction
// of a second, the zone) is the caller's to read.
std::optional<int64_t> parseUtcDateTime(std::string_view text);

}  // namespace tal::base
