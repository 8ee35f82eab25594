// Parses arbitrary bytes as RTP; a packet that parses must rebuild to the same header and payload.
#include <cstdlib>

#include "protocol/rtc/media/rtp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talpontiq::rtc;
  const std::span<const uint8_t> bytes(data, size);
  (void)isRtcp(bytes);
  auto p = parseRtp(bytes);
  if (!p) return 0;
  if (p->payload.data() < data || p->payload.data() + p->payload.size() > data + size) std::abort();
  const auto rebuilt = buildRtp(p->header, p->payload);
  auto again = parseRtp(rebuilt);
  if (!again || again->header.sequence != p->header.sequence || again->header.ssrc != p->header.ssrc ||
      again->header.timestamp != p->header.timestamp || again->header.marker != p->header.marker ||
      again->header.payloadType != p->header.payloadType || again->payload.size() != p->payload.size())
    std::abort();
  return 0;
}
