#pragma once
// Standard base64 (RFC 4648 section 4, with "=" padding, no line breaks) for files and replies that
// carry binary values as text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tal::base {

std::string encodeBase64(std::span<const uint8_t> bytes);
// Only the standard alphabet, a length that is a multiple of 4 and at most two "=" at the end;
// no white space. Unused bits of the last character are not checked.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text);

}  // namespace tal::base
