#pragma once
// The unit the screen pipeline hands out (one H.264 access unit in Annex B form) and the conversion
// from the compressor's length-prefixed form. Every NAL unit written here is behind a four-byte
// start code, and a keyframe carries its parameter sets in front.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace pontiq::media {

struct EncodedUnit {
  std::vector<uint8_t> annexB;  // never empty
  bool keyframe = false;        // an IDR picture, with SPS and PPS at the front
  uint64_t ptsNs = 0;           // the session's presentation time
  bool operator==(const EncodedUnit&) const = default;
};

namespace AnnexB {

inline constexpr std::array<uint8_t, 4> startCode{0x00, 0x00, 0x00, 0x01};

enum class NALType : uint8_t {
  slice = 1,
  idr = 5,
  sei = 6,
  sps = 7,
  pps = 8,
  accessUnitDelimiter = 9,
};

// Exactly the six known types; anything else is none.
std::optional<NALType> nalType(uint8_t raw);

// Length-prefixed NAL units (lengths 1, 2 or 4 bytes, big-endian) to Annex B, with the parameter
// sets first; none when the input is not well formed (empty, a zero or overlong length, a short
// tail, an empty parameter set, another length size).
std::optional<std::vector<uint8_t>> fromAVCC(std::span<const uint8_t> avcc, int nalLengthSize,
                                             std::span<const std::span<const uint8_t>> parameterSets = {});

// The NAL units of an Annex B stream, without their start codes (three- or four-byte).
std::vector<std::vector<uint8_t>> nalUnits(std::span<const uint8_t> annexB);

// The NAL unit type (low five bits of the first byte); none for an empty unit.
std::optional<uint8_t> type(std::span<const uint8_t> nalUnit);

}  // namespace AnnexB

}  // namespace pontiq::media
