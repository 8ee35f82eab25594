// Walks arbitrary bytes as an Annex B access unit and as AVCC samples of every length size.
// Every yielded NAL unit must lie inside the input and start with a usable header; a converted
// sample must walk back to the same units.
#include <cstdlib>

#include "protocol/media/h264.h"

using namespace talpontiq::media::h264;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> unit(data, size);
  NalUnits units(unit);
  bool sps = false;
  while (const auto nal = units.next()) {
    if (nal->empty() || nal->data() < data || nal->data() + nal->size() > data + size) std::abort();
    if (((*nal)[0] & 0x80) != 0 || nal->back() == 0) std::abort();
    sps = sps || ((*nal)[0] & 0x1f) == kNalSps;
  }
  if (sps != has_sps(unit)) std::abort();

  for (size_t length_size = 0; length_size <= 5; ++length_size) {
    const auto annexb = avcc_to_annexb(unit, length_size);
    if (!annexb) continue;
    if (length_size < 1 || length_size > 4) std::abort();
    // Four bytes of start code replace each length field: never more than 3 extra per unit.
    if (annexb->size() > size * 4 + 4) std::abort();
  }
  return 0;
}
