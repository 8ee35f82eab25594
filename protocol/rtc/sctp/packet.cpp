#include "protocol/rtc/sctp/packet.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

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

uint32_t crcTable(uint32_t crc, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
// The SSE 4.2 crc32 instruction computes this very polynomial, eight bytes at a time.
__attribute__((target("sse4.2"))) uint32_t crcHardware(uint32_t crc, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    c = _mm_crc32_u64(c, word);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}
const bool kHaveHardwareCrc = __builtin_cpu_supports("sse4.2");
#endif

uint32_t crc(uint32_t c, std::span<const uint8_t> bytes) {
#if defined(__x86_64__)
  if (kHaveHardwareCrc) return crcHardware(c, bytes);
#endif
  return crcTable(c, bytes);
}

}  // namespace

uint32_t packetChecksum(std::span<const uint8_t> packet) {
  static constexpr uint8_t kZero[4] = {};
  uint32_t c = 0xFFFFFFFFu;
  if (packet.size() <= kChecksumAt) return ~crc(c, packet);
  c = crc(c, packet.first(kChecksumAt));
  const size_t field = std::min<size_t>(4, packet.size() - kChecksumAt);
  c = crc(c, std::span<const uint8_t>(kZero, field));
  if (packet.size() > kChecksumAt + 4) c = crc(c, packet.subspan(kChecksumAt + 4));
  return ~c;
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
