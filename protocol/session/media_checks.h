#pragma once
// The form checks both sessions make before sending media, and the media clock of sent video.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/session/types.h"

namespace talpontiq::session::media_checks {

inline constexpr size_t kMaxAccessUnitBytes = 4194304;
inline constexpr size_t kMaxOpusPacketBytes = 1000;

// Whether a NAL unit of type 7 and one of type 8 stand behind the start codes: the byte after
// every 00 00 01 that has four bytes left (a four-byte start code holds a three-byte one).
bool has_parameter_sets(std::span<const uint8_t> unit);

// The InvalidMedia text for an access unit that may not be sent, in the order the checks run.
std::optional<std::string_view> access_unit_problem(std::span<const uint8_t> unit, bool keyframe);
// The same for an Opus packet and its sample index, which must rise above the last one sent.
std::optional<std::string_view> opus_packet_problem(std::span<const uint8_t> packet, std::optional<uint64_t> last_index,
                                                    uint64_t index);

// Whole microseconds from `base` to `at` (none before it) in a 90 kHz clock; saturates at the
// largest u64.
uint64_t media_time_90k(types::Instant base, types::Instant at);

}  // namespace talpontiq::session::media_checks
