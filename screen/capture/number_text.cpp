#include "screen/capture/number_text.h"

#include <charconv>

namespace tal::screen {

std::optional<double> parseWholeDouble(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // A magnitude too large or too small to represent still reads (as ±inf or a denormal/zero).
  if (ec == std::errc::result_out_of_range && end == text.data() + text.size()) {
    return std::nullopt;
  }
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace tal::screen
