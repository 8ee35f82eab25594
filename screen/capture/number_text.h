#pragma once
// Locale-independent reading of a whole text as a double ("12", "12.5", "-40", "1e2", "inf").

#include <optional>
#include <string_view>

namespace tal::screen {

// The value when the whole text is one floating-point number, with no blanks around it; an
// optional leading "+" is accepted. Infinite and NaN values are returned as read.
std::optional<double> parseWholeDouble(std::string_view text);

}  // namespace tal::screen
