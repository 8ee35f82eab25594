#pragma once
// Private: the few byte-level text helpers the HTTP and WebSocket readers share.

#include <string>
#include <string_view>
#include <vector>

namespace talpontiq::client::detail {

int hex_value(char c);                      // -1 for anything but 0-9, a-f, A-F
bool is_utf8(std::string_view s);           // strict: no overlong forms, no surrogates, nothing above U+10FFFF
std::string_view trim(std::string_view s);  // ASCII white space at both ends
// The first `n` pieces of `s` split at runs of ASCII white space.
std::vector<std::string_view> split_whitespace(std::string_view s, size_t n);
std::string ascii_lower(std::string_view s);

}  // namespace talpontiq::client::detail
