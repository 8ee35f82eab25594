#pragma once
// What every C entry point shares: alignment and overlap checks and the out-buffer triple.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

namespace tal::abi {

// [start, start + len). A region of length 0 overlaps nothing.
struct Region {
  const void* start = nullptr;
  size_t len = 0;
};

inline bool aligned(const void* p, size_t alignment) {
  return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

// An end past the top of the address space counts as the top.
bool overlaps(Region a, Region b);
// True when any two non-empty regions of the list overlap.
bool any_aliased(std::initializer_list<Region> regions);

// The largest capacity a caller may announce.
inline constexpr size_t kMaxCapacity = static_cast<size_t>(PTRDIFF_MAX);

// Accepts a (buffer, capacity, out_len) triple: the buffer not NULL, the capacity at most the
// largest signed size, out_len not NULL and 8-byte aligned. Then sets *out_len to 0 and gives the
// buffer; none means invalid argument, and nothing was written.
std::optional<std::span<uint8_t>> output(void* buffer, size_t capacity, size_t* out_len);

}  // namespace tal::abi
