#pragma once
// Byte-level helpers for H.264 access units in Annex B form (NAL units behind 00 00 01 start
// codes): walking the units, spotting parameter sets and IDR slices, and AVCC to Annex B.
// Nothing here reads past the first byte of a NAL unit.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace talpontiq::media::h264 {

inline constexpr uint8_t kNalIdr = 5;
inline constexpr uint8_t kNalSps = 7;
inline constexpr uint8_t kNalPps = 8;

// The NAL units of one access unit, as views into the caller's bytes (header byte first).
class NalUnits {
 public:
  explicit NalUnits(std::span<const uint8_t> unit) : rest_(unit) {}
  std::optional<std::span<const uint8_t>> next();

 private:
  std::span<const uint8_t> rest_;
};

bool has_sps(std::span<const uint8_t> unit);
bool has_pps(std::span<const uint8_t> unit);
bool is_keyframe(std::span<const uint8_t> unit);

struct AvccError {
  enum class Kind : uint8_t { BadLengthSize, TruncatedLength, TruncatedNal };
  Kind kind;
  size_t size = 0;      // BadLengthSize: the length size asked for
  size_t at = 0;        // offset of the length field
  uint64_t claims = 0;  // TruncatedNal: the length it holds
  size_t remain = 0;    // TruncatedNal: bytes after the length field

  static AvccError bad_length_size(size_t size) { return {Kind::BadLengthSize, size, 0, 0, 0}; }
  static AvccError truncated_length(size_t at) { return {Kind::TruncatedLength, 0, at, 0, 0}; }
  static AvccError truncated_nal(size_t at, uint64_t claims, size_t remain) {
    return {Kind::TruncatedNal, 0, at, claims, remain};
  }
  friend bool operator==(const AvccError&, const AvccError&) = default;
};

std::string describe(const AvccError& e);
std::ostream& operator<<(std::ostream& os, const AvccError& e);

// Rewrites a sample of length-prefixed NAL units (length fields `length_size` bytes wide,
// big-endian) as Annex B with four-byte start codes.
std::expected<std::vector<uint8_t>, AvccError> avcc_to_annexb(std::span<const uint8_t> sample, size_t length_size);

}  // namespace talpontiq::media::h264
