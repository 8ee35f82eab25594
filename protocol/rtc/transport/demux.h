#pragma once
// Sorting the datagrams of one socket by their first byte: STUN, DTLS and SRTP/SRTCP share it,
// and RTP and RTCP share one port (rtcp-mux), told apart by the RTCP packet types.

#include <cstdint>
#include <span>
#include <string_view>

namespace talpontiq::rtc {

enum class PacketKind : uint8_t { Stun, Zrtp, Dtls, TurnChannel, Rtp, Rtcp, Unknown };

std::string_view describe(PacketKind k);

PacketKind classifyPacket(std::span<const uint8_t> datagram);

}  // namespace talpontiq::rtc
