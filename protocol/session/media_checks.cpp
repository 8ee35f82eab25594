#include "protocol/session/media_checks.h"

namespace talpontiq::session::media_checks {
namespace {
__extension__ typedef unsigned __int128 U128;
}  // namespace

bool has_parameter_sets(std::span<const uint8_t> unit) {
  bool sps = false, pps = false;
  for (size_t i = 0; i + 4 <= unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1) {
      const uint8_t type = unit[i + 3] & 0x1f;
      sps = sps || type == 7;
      pps = pps || type == 8;
    }
  }
  return sps && pps;
}

std::optional<std::string_view> access_unit_problem(std::span<const uint8_t> unit, bool keyframe) {
  if (unit.empty()) return "empty access unit";
  if (unit.size() > kMaxAccessUnitBytes) return "access unit is too large";
  const bool three = unit.size() >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1;
  const bool four = unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1;
  if (!three && !four) return "access unit is not annex b";
  if (keyframe && !has_parameter_sets(unit)) return "keyframe without in-band SPS and PPS";
  return std::nullopt;
}

std::optional<std::string_view> opus_packet_problem(std::span<const uint8_t> packet, std::optional<uint64_t> last_index,
                                                    uint64_t index) {
  if (packet.empty()) return "empty opus packet";
  if (packet.size() > kMaxOpusPacketBytes) return "opus packet is too large";
  if (last_index && index <= *last_index) return "audio sample index must increase";
  return std::nullopt;
}

uint64_t media_time_90k(types::Instant base, types::Instant at) {
  const U128 micros = at > base ? static_cast<uint64_t>(at - base) / 1000 : 0;
  const U128 ticks = micros * 90000 / 1000000;
  constexpr uint64_t kMax = ~uint64_t{0};
  return ticks > kMax ? kMax : static_cast<uint64_t>(ticks);
}

}  // namespace talpontiq::session::media_checks
