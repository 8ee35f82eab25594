#include "protocol/rtc/sctp/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talpontiq::rtc::sctp {
namespace {

TEST(Packet, ChecksumIsCrc32c) {
  // Inputs shorter than the header are plain CRC-32C; the checksum field itself counts as zero.
  const std::string digits = "12345678";
  std::vector<uint8_t> eight(digits.begin(), digits.end());
  EXPECT_EQ(packetChecksum(eight), 0x6087809Au);
  std::vector<uint8_t> withField = eight;
  withField.insert(withField.end(), {0xde, 0xad, 0xbe, 0xef});
  std::vector<uint8_t> zeroField = eight;
  zeroField.insert(zeroField.end(), {0, 0, 0, 0});
  EXPECT_EQ(packetChecksum(withField), packetChecksum(zeroField));
}

TEST(Packet, ChunkLayoutIsChecked) {
  auto packet = [](std::vector<uint8_t> chunks) {
    std::vector<uint8_t> p(12, 0);
    p.insert(p.end(), chunks.begin(), chunks.end());
    return p;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"header only", packet({}), false},
      {"one chunk", packet({1, 0, 0, 4}), true},
      {"chunk length below its header", packet({1, 0, 0, 3}), false},
      {"chunk longer than the packet", packet({1, 0, 0, 8, 0}), false},
      {"last chunk without its padding", packet({1, 0, 0, 5, 9}), true},
      {"two chunks", packet({1, 0, 0, 5, 9, 0, 0, 0, 2, 0, 0, 4}), true},
      {"stray bytes after a chunk", packet({1, 0, 0, 4, 2, 0}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(wellFormedPacket(c.bytes), c.ok) << c.what;
}

}  // namespace
}  // namespace talpontiq::rtc::sctp
