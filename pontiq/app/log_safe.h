#pragma once
#include <string>
#include <string_view>

namespace pontiq::app {

// An outside value made safe for a log line: blanks and control characters become "_" so the
// line stays one line of key=value pairs; at most 64 characters are kept.
std::string logSafe(std::string_view value);

}  // namespace pontiq::app
