// Splits the input into RTP payloads (each preceded by a one-byte length) and depacketises them as
// one frame; a frame that comes out must packetise and depacketise back to itself.
#include <cstdlib>
#include <vector>

#include "protocol/rtc/media/h264_rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talpontiq::rtc;
  std::vector<std::span<const uint8_t>> payloads;
  size_t at = 0;
  while (at < size) {
    const size_t len = std::min<size_t>(data[at], size - at - 1);
    payloads.emplace_back(data + at + 1, len);
    at += 1 + len;
  }
  for (const auto& p : payloads) (void)h264StartsFrame(p);
  auto frame = depacketizeH264(payloads, 1 << 16);
  if (!frame) return 0;
  if (frame->accessUnit.size() > (1 << 16)) std::abort();
  // Units that hold start codes of their own or end in zero bytes do not survive Annex B framing,
  // and units of types that RTP takes for itself are not sent.
  const auto nals = splitAnnexB(frame->accessUnit);
  std::vector<uint8_t> canonical;
  for (const auto& n : nals) {
    if ((n[0] & 0x1f) == 0 || (n[0] & 0x1f) > 23) continue;
    canonical.insert(canonical.end(), {0, 0, 0, 1});
    canonical.insert(canonical.end(), n.begin(), n.end());
  }
  for (const size_t mtu : {3u, 17u, 1188u}) {
    const auto packets = packetizeH264(canonical, mtu);
    std::vector<std::span<const uint8_t>> views;
    for (const auto& p : packets) {
      if (p.size() > mtu) std::abort();
      views.emplace_back(p);
    }
    if (canonical.empty()) continue;
    auto again = depacketizeH264(views, 1 << 20);
    if (!again || again->accessUnit != canonical) std::abort();
  }
  return 0;
}
