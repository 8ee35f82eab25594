#include "protocol/media/h264.h"

#include <fmt/format.h>

namespace talpontiq::media::h264 {

namespace {

constexpr size_t kNone = std::dynamic_extent;

// Offset of the first 00 00 01 in `s`, or npos.
size_t find_start_code(std::span<const uint8_t> s) {
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) return i;
  }
  return kNone;
}

bool has_type(std::span<const uint8_t> unit, uint8_t type) {
  NalUnits units(unit);
  while (const auto nal = units.next()) {
    if (((*nal)[0] & 0x1f) == type) return true;
  }
  return false;
}

}  // namespace

std::optional<std::span<const uint8_t>> NalUnits::next() {
  while (true) {
    if (rest_.size() < 3) {
      rest_ = {};
      return std::nullopt;
    }
    const size_t start = find_start_code(rest_);
    if (start == kNone) {
      rest_ = {};
      return std::nullopt;
    }
    const auto after = rest_.subspan(start + 3);
    size_t body_len = after.size();
    if (after.size() >= 3) {
      const size_t next_start = find_start_code(after);
      if (next_start != kNone) body_len = next_start;
    }
    auto body = after.first(body_len);
    rest_ = after.subspan(body_len);
    // A four-byte start code leaves its leading zero behind the unit before it.
    while (!body.empty() && body.back() == 0) body = body.first(body.size() - 1);
    if (body.empty()) continue;
    if ((body[0] & 0x80) != 0) continue;  // forbidden-zero bit set: not a unit we trust
    return body;
  }
}

bool has_sps(std::span<const uint8_t> unit) {
  return has_type(unit, kNalSps);
}
bool has_pps(std::span<const uint8_t> unit) {
  return has_type(unit, kNalPps);
}
bool is_keyframe(std::span<const uint8_t> unit) {
  return has_type(unit, kNalIdr);
}

std::string describe(const AvccError& e) {
  switch (e.kind) {
    case AvccError::Kind::BadLengthSize:
      return fmt::format("NAL length field must be 1 to 4 bytes wide, not {}", e.size);
    case AvccError::Kind::TruncatedLength:
      return fmt::format("sample ends inside the NAL length field at byte {}", e.at);
    case AvccError::Kind::TruncatedNal:
      break;
  }
  return fmt::format("NAL unit at byte {} claims {} bytes but only {} remain", e.at, e.claims, e.remain);
}

std::ostream& operator<<(std::ostream& os, const AvccError& e) {
  return os << describe(e);
}

std::expected<std::vector<uint8_t>, AvccError> avcc_to_annexb(std::span<const uint8_t> sample, size_t length_size) {
  if (length_size < 1 || length_size > 4) {
    return std::unexpected(AvccError::bad_length_size(length_size));
  }
  std::vector<uint8_t> out;
  if (sample.empty()) return out;
  out.reserve(sample.size());
  size_t at = 0;
  while (at < sample.size()) {
    const size_t left = sample.size() - at;
    if (left < length_size) return std::unexpected(AvccError::truncated_length(at));
    uint64_t len = 0;
    for (size_t i = 0; i < length_size; ++i) len = (len << 8) | sample[at + i];
    const size_t remain = left - length_size;
    if (len > remain) return std::unexpected(AvccError::truncated_nal(at, len, remain));
    const auto nal = sample.subspan(at + length_size, static_cast<size_t>(len));
    if (!nal.empty()) {
      static constexpr uint8_t kStart[] = {0, 0, 0, 1};
      out.insert(out.end(), std::begin(kStart), std::end(kStart));
      out.insert(out.end(), nal.begin(), nal.end());
    }
    at += length_size + nal.size();
  }
  return out;
}

}  // namespace talpontiq::media::h264
