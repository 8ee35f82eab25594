// Decodes arbitrary bytes as a channel-establishment message; what decodes must encode back to
// the same bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/rtc/sctp/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talpontiq::rtc::sctp;
  const std::span<const uint8_t> in(data, size);
  auto msg = decodeDcep(in);
  if (!msg) return 0;
  const auto out = std::visit([](const auto& m) { return encodeDcep(m); }, *msg);
  if (out.size() != size || !std::equal(out.begin(), out.end(), data)) std::abort();
  return 0;
}
