#pragma once
// Reads a fuzzer's input as a stream of operation bytes and byte strings; past its end it gives
// zeros and empty strings.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace talpontiq::session::testing {

struct FuzzInput {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  bool empty() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min(n, size - std::min(size, at));
    std::vector<uint8_t> b(data + at, data + at + n);
    at += n;
    return b;
  }
};

}  // namespace talpontiq::session::testing
