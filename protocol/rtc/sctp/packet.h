#pragma once
// Checks on an SCTP packet before the stack sees it, and its checksum.

#include <cstdint>
#include <span>

namespace talpontiq::rtc::sctp {

// CRC-32C over the packet with its checksum field taken as zero, as the common header carries it.
uint32_t packetChecksum(std::span<const uint8_t> packet);
// Writes the checksum into a packet of at least 12 bytes.
void fillChecksum(std::span<uint8_t> packet);

// A common header and at least one chunk, every chunk's length inside the packet, no trailing
// bytes beyond the last chunk's padding. Says nothing about the checksum or chunk contents.
bool wellFormedPacket(std::span<const uint8_t> packet);

}  // namespace talpontiq::rtc::sctp
