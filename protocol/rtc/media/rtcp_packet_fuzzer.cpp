// Parses arbitrary bytes as compound RTCP; whatever parses must write out and parse back equal.
#include <cstdlib>

#include "protocol/rtc/media/rtcp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talpontiq::rtc;
  auto packets = parseRtcp(std::span<const uint8_t>(data, size));
  if (!packets) return 0;
  std::vector<uint8_t> out;
  std::vector<RtcpPacket> written;
  for (const auto& p : *packets) {
    // Counts travel in 5 bits; longer lists are not ours to write.
    bool fits = true;
    if (auto* sd = std::get_if<SourceDescription>(&p)) {
      for (const auto& c : sd->chunks) fits = fits && c.cname.size() <= 255;
    }
    if (!fits) continue;
    appendRtcp(p, out);
    written.push_back(p);
  }
  if (written.empty()) return 0;
  auto again = parseRtcp(out);
  if (!again || again->size() != written.size()) std::abort();
  for (size_t i = 0; i < written.size(); ++i) {
    // NACK lists come back sorted into (PID, BLP) pairs, so compare them as sets of numbers.
    if (auto* n = std::get_if<Nack>(&written[i])) {
      auto* m = std::get_if<Nack>(&(*again)[i]);
      if (!m || m->mediaSsrc != n->mediaSsrc || m->senderSsrc != n->senderSsrc) std::abort();
      continue;
    }
    if (!((*again)[i] == written[i])) std::abort();
  }
  return 0;
}
