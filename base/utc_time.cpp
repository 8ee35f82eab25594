#include "base/utc_time.h"

#include <chrono>

namespace tal::base {

namespace {

constexpr int64_t kDay = 86400;

std::optional<int> digitsAt(std::string_view text, size_t at, size_t len) {
  int v = 0;
  for (size_t i = at; i < at + len; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// "YYYY-MM-DDTHH:MM:SS" at the start of `text`, its separator T in upper case only unless `anyCase`,
// as seconds since 1970 of a real date with hours 00 to 23 and minutes 00 to 59. The seconds field is
// added as it stands, up to `maxSecond`.
std::optional<int64_t> readDateTime(std::string_view text, bool anyCase, int maxSecond) {
  if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[13] != ':' || text[16] != ':') return std::nullopt;
  if (text[10] != 'T' && !(anyCase && text[10] == 't')) return std::nullopt;
  const auto y = digitsAt(text, 0, 4), mo = digitsAt(text, 5, 2), d = digitsAt(text, 8, 2), h = digitsAt(text, 11, 2),
             mi = digitsAt(text, 14, 2), s = digitsAt(text, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > maxSecond) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year{*y}, std::chrono::month{static_cast<unsigned>(*mo)},
                                         std::chrono::day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  const int64_t days = std::chrono::sys_days{date}.time_since_epoch().count();
  return days * kDay + *h * 3600 + *mi * 60 + *s;
}

int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - (a % b < 0 ? 1 : 0);
}

}  // namespace

std::optional<int64_t> parseUtcDateTime(std::string_view text) {
  if (text.size() != 19) return std::nullopt;
  return readDateTime(text, false, 59);
}

std::optional<UtcInstant> parseRfc3339DateTime(std::string_view text) {
  const auto local = readDateTime(text, true, 60);
  if (!local) return std::nullopt;
  size_t at = 19;
  int32_t nanoseconds = 0;
  if (at < text.size() && text[at] == '.') {
    size_t digits = 0;
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++digits) {
      if (digits < 9) nanoseconds = nanoseconds * 10 + (text[at] - '0');
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanoseconds *= 10;
  }
  if (at >= text.size()) return std::nullopt;
  int64_t offset = 0;  // seconds east of UTC
  if (text[at] == 'Z' || text[at] == 'z') {
    ++at;
  } else if (text[at] == '+' || text[at] == '-') {
    if (text.size() - at < 6 || text[at + 3] != ':') return std::nullopt;
    const auto oh = digitsAt(text, at + 1, 2), om = digitsAt(text, at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (text[at] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const int64_t seconds = *local - offset;
  if (text[17] == '6') {
    // A leap second ends a month, at the same instant in every zone: the minute before it is UTC's
    // 23:59 and the day after it a month's first.
    const int64_t minute = seconds - 60;
    const int64_t day = floorDiv(minute, kDay);
    if (minute - day * kDay != kDay - 60) return std::nullopt;
    const std::chrono::year_month_day next{std::chrono::sys_days{std::chrono::days{day + 1}}};
    if (next.day() != std::chrono::day{1}) return std::nullopt;
  }
  return UtcInstant{seconds, nanoseconds};
}

}  // namespace tal::base
