#pragma once
// How the subcommands read their option values.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tal::lumetra {

// A signed 32-bit decimal: an optional sign, then digits only.
std::optional<int32_t> parseInt32(std::string_view text);

}  // namespace tal::lumetra
