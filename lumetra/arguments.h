#pragma once
// How the subcommands read their option values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tal::lumetra {

// A signed 32-bit decimal: an optional sign, then digits only.
std::optional<int32_t> parseInt32(std::string_view text);

// An output directory as the commands name it: absolute, without "." or ".." steps, repeated
// separators or a separator at the end.
std::string takeDirectory(const std::string& out);

}  // namespace tal::lumetra
