#include "pontiq/media/screen/annex_b.h"

namespace pontiq::media::AnnexB {

std::optional<NALType> nalType(uint8_t raw) {
  switch (raw) {
    case 1:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      return static_cast<NALType>(raw);
    default:
      return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> fromAVCC(std::span<const uint8_t> avcc, int nalLengthSize,
                                             std::span<const std::span<const uint8_t>> parameterSets) {
  if (nalLengthSize != 1 && nalLengthSize != 2 && nalLengthSize != 4) return std::nullopt;
  if (avcc.empty()) return std::nullopt;
  const auto lengthSize = static_cast<size_t>(nalLengthSize);

  // Sized once from what is known, so appending never grows the buffer.
  size_t capacity = avcc.size() + 16;
  for (const auto& ps : parameterSets) capacity += ps.size() + startCode.size();
  std::vector<uint8_t> out;
  out.reserve(capacity);

  for (const auto& ps : parameterSets) {
    if (ps.empty()) return std::nullopt;
    out.insert(out.end(), startCode.begin(), startCode.end());
    out.insert(out.end(), ps.begin(), ps.end());
  }
  size_t offset = 0;
  while (offset < avcc.size()) {
    size_t remaining = avcc.size() - offset;
    if (remaining < lengthSize) return std::nullopt;
    size_t length = 0;
    for (size_t i = 0; i < lengthSize; ++i) length = (length << 8) | avcc[offset + i];
    if (length == 0) return std::nullopt;
    if (length > remaining - lengthSize) return std::nullopt;
    const uint8_t* nal = avcc.data() + offset + lengthSize;
    out.insert(out.end(), startCode.begin(), startCode.end());
    out.insert(out.end(), nal, nal + length);
    offset += lengthSize + length;
  }
  return out;
}

std::vector<std::vector<uint8_t>> nalUnits(std::span<const uint8_t> annexB) {
  const size_t count = annexB.size();
  if (count < 3) return {};
  struct Mark {
    size_t begin;    // first byte of the start code
    size_t payload;  // first byte after it
  };
  std::vector<Mark> marks;
  size_t i = 0;
  while (i + 2 < count) {
    if (annexB[i] == 0 && annexB[i + 1] == 0 && annexB[i + 2] == 1) {
      size_t begin = (i > 0 && annexB[i - 1] == 0) ? i - 1 : i;
      marks.push_back(Mark{begin, i + 3});
      i += 3;
    } else {
      ++i;
    }
  }
  std::vector<std::vector<uint8_t>> units;
  units.reserve(marks.size());
  for (size_t m = 0; m < marks.size(); ++m) {
    size_t end = m + 1 < marks.size() ? marks[m + 1].begin : count;
    size_t from = std::min(marks[m].payload, end);
    units.emplace_back(annexB.begin() + static_cast<ptrdiff_t>(from), annexB.begin() + static_cast<ptrdiff_t>(end));
  }
  return units;
}

std::optional<uint8_t> type(std::span<const uint8_t> nalUnit) {
  if (nalUnit.empty()) return std::nullopt;
  return static_cast<uint8_t>(nalUnit[0] & 0x1f);
}

}  // namespace pontiq::media::AnnexB
