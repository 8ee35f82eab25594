#pragma once

#include <string_view>

namespace tal::lumetra {

// The program's main usage text (21 lines, no line feed after the last).
extern const std::string_view kUsage;

}  // namespace tal::lumetra
