#pragma once
// Property values as the backends store them: the raw bytes a reader copies out.

#include <cstring>
#include <vector>

#include "platform/audio/audio_hal.h"

namespace platform::audio {

template <typename T>
std::vector<std::byte> bytesOf(const T& value) {
  std::vector<std::byte> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

inline std::vector<std::byte> bytesOfIDs(const std::vector<ObjectID>& ids) {
  std::vector<std::byte> out(ids.size() * sizeof(ObjectID));
  if (!ids.empty()) std::memcpy(out.data(), ids.data(), out.size());
  return out;
}

inline PropertyAddress global(uint32_t selector) {
  return {selector, scope::kGlobal, 0};
}

}  // namespace platform::audio
