#include "protocol/capi/abi.h"

namespace tal::abi {

namespace {

uintptr_t end_of(Region r) {
  const auto a = reinterpret_cast<uintptr_t>(r.start);
  return r.len > UINTPTR_MAX - a ? UINTPTR_MAX : a + r.len;
}

}  // namespace

bool overlaps(Region a, Region b) {
  if (a.len == 0 || b.len == 0) return false;
  const auto a0 = reinterpret_cast<uintptr_t>(a.start);
  const auto b0 = reinterpret_cast<uintptr_t>(b.start);
  return a0 < end_of(b) && b0 < end_of(a);
}

bool any_aliased(std::initializer_list<Region> regions) {
  for (auto i = regions.begin(); i != regions.end(); ++i) {
    for (auto j = i + 1; j != regions.end(); ++j) {
      if (overlaps(*i, *j)) return true;
    }
  }
  return false;
}

std::optional<std::span<uint8_t>> output(void* buffer, size_t capacity, size_t* out_len) {
  if (buffer == nullptr || capacity > kMaxCapacity || out_len == nullptr || !aligned(out_len, 8)) return std::nullopt;
  *out_len = 0;
  return std::span<uint8_t>(static_cast<uint8_t*>(buffer), capacity);
}

}  // namespace tal::abi
