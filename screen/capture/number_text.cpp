#include "screen/capture/number_text.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <string>

namespace tal::screen {

std::optional<double> parseWholeDouble(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A magnitude too large or too small to represent still reads (±inf, or a denormal or ±0), as
    // the C conversion reads it; from_chars leaves the value alone then. The text is already known
    // to be one whole decimal number, so the C locale's conversion reads exactly it.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (cLocale == static_cast<locale_t>(nullptr)) return std::nullopt;
    const std::string copy(text);
    return strtod_l(copy.c_str(), nullptr, cLocale);
  }
  if (ec != std::errc{}) return std::nullopt;
  return v;
}

}  // namespace tal::screen
