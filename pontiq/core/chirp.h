#pragma once
// What a box's answer to a chirp request means, and the one log line every chirp writes.

#include <cstdint>
#include <string>

#include "pontiq/core/box_info.h"
#include "pontiq/core/words.h"

namespace pontiq::core {

enum class ChirpOutcome { played, refused, rateLimited, unsupported, unreachable, autoLinkOff };
template <>
struct Words<ChirpOutcome> {
  static constexpr auto list = std::to_array<std::string_view>(
      {"played", "refused", "rate-limited", "unsupported", "unreachable", "auto-link-off"});
};
inline std::ostream& operator<<(std::ostream& os, ChirpOutcome e) {
  return os << wordOf(e);
}

// The largest chirp reply body that is read.
inline constexpr size_t chirpBodyLimit = 16384;

// forStatus is 0 when there was no HTTP answer.
ChirpOutcome chirpOutcome(int64_t forStatus, ByteView body);
std::string chirpLogLine(int64_t forStatus, ByteView body);

}  // namespace pontiq::core
