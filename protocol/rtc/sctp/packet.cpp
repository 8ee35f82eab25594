#include "protocol/rtc/sctp/packet.h"

#include <array>

namespace talpontiq::rtc::sctp {
namespace {

constexpr size_t kCommonHeader = 12;
constexpr size_t kChecksumAt = 8;
// Larger than any packet DTLS can carry.
constexpr size_t kMaxPacket = 65536;

constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = makeTable();

}  // namespace

uint32_t packetChecksum(std::span<const uint8_t> packet) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < packet.size(); ++i) {
    const uint8_t b = (i >= kChecksumAt && i < kChecksumAt + 4) ? 0 : packet[i];
    crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

void fillChecksum(std::span<uint8_t> packet) {
  if (packet.size() < kCommonHeader) return;
  const uint32_t crc = packetChecksum(packet);
  // The reflected CRC goes out least significant byte first.
  for (int i = 0; i < 4; ++i) packet[kChecksumAt + i] = static_cast<uint8_t>(crc >> (8 * i));
}

bool wellFormedPacket(std::span<const uint8_t> packet) {
  if (packet.size() < kCommonHeader + 4 || packet.size() > kMaxPacket) return false;
  size_t at = kCommonHeader;
  while (at < packet.size()) {
    if (packet.size() - at < 4) return false;
    const size_t length = static_cast<size_t>(packet[at + 2]) << 8 | packet[at + 3];
    if (length < 4 || length > packet.size() - at) return false;
    const size_t padded = (length + 3) & ~size_t{3};
    if (padded >= packet.size() - at) return true;  // the last chunk, its padding may be cut
    at += padded;
  }
  return true;
}

}  // namespace talpontiq::rtc::sctp
