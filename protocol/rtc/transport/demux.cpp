#include "protocol/rtc/transport/demux.h"

#include "protocol/rtc/transport/stun.h"

namespace talpontiq::rtc {

std::string_view describe(PacketKind k) {
  switch (k) {
    case PacketKind::Stun:
      return "stun";
    case PacketKind::Zrtp:
      return "zrtp";
    case PacketKind::Dtls:
      return "dtls";
    case PacketKind::TurnChannel:
      return "turn-channel";
    case PacketKind::Rtp:
      return "rtp";
    case PacketKind::Rtcp:
      return "rtcp";
    case PacketKind::Unknown:
      return "unknown";
  }
  return "unknown";
}

PacketKind classifyPacket(std::span<const uint8_t> d) {
  if (d.empty()) return PacketKind::Unknown;
  const uint8_t b = d[0];
  if (b <= 3) return stun::looksLikeStun(d) ? PacketKind::Stun : PacketKind::Unknown;
  if (b >= 16 && b <= 19) return PacketKind::Zrtp;
  if (b >= 20 && b <= 63) return d.size() >= 13 ? PacketKind::Dtls : PacketKind::Unknown;
  if (b >= 64 && b <= 79) return PacketKind::TurnChannel;
  if (b >= 128 && b <= 191) {
    if (d.size() < 2) return PacketKind::Unknown;
    // RTCP packet types 192..223 collide with no RTP payload type in use (the marker bit set).
    const uint8_t pt = d[1];
    if (pt >= 192 && pt <= 223) return d.size() >= 8 ? PacketKind::Rtcp : PacketKind::Unknown;
    return d.size() >= 12 ? PacketKind::Rtp : PacketKind::Unknown;
  }
  return PacketKind::Unknown;
}

}  // namespace talpontiq::rtc
