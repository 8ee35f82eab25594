#pragma once
// Helpers for the protocol core's tests: hex in and out.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/core/cbor.h"

namespace talpontiq::core::testing {

// Hex digits, spaces ignored.
inline std::vector<uint8_t> unhex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

template <class Range>
std::string hex(const Range& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A map written with its entries in exactly the given order: (key, hex of the encoded value).
inline std::vector<uint8_t> raw_map(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<uint8_t> out;
  cbor::head(out, 5, entries.size());
  for (const auto& [k, v] : entries) {
    cbor::write_text(out, k);
    auto vb = unhex(v);
    out.insert(out.end(), vb.begin(), vb.end());
  }
  return out;
}

inline std::string text_hex(std::string_view s) {
  std::vector<uint8_t> b;
  cbor::write_text(b, s);
  return hex(b);
}

}  // namespace talpontiq::core::testing
