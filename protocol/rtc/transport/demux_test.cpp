#include "protocol/rtc/transport/demux.h"

#include <gtest/gtest.h>

#include <vector>

#include "protocol/rtc/transport/stun.h"

namespace talpontiq::rtc {
namespace {

TEST(Demux, SortsByFirstByte) {
  const auto stunBytes = stun::encode(stun::Message{}, std::nullopt);
  auto filled = [](std::vector<uint8_t> head, size_t size) {
    head.resize(size, 0);
    return head;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    PacketKind kind;
  };
  const std::vector<Case> cases = {
      {stunBytes, PacketKind::Stun},
      {filled({0x00, 0x01}, 20), PacketKind::Unknown},  // STUN range without the cookie
      {filled({0x10}, 20), PacketKind::Zrtp},
      {filled({22, 0xfe, 0xfd}, 40), PacketKind::Dtls},
      {filled({22, 0xfe, 0xfd}, 12), PacketKind::Unknown},  // shorter than a record header
      {filled({63}, 40), PacketKind::Dtls},
      {filled({64}, 40), PacketKind::TurnChannel},
      {filled({0x80, 96}, 12), PacketKind::Rtp},
      {filled({0x80, 96 | 0x80}, 12), PacketKind::Rtp},  // marker bit on payload type 96
      {filled({0x80, 96}, 11), PacketKind::Unknown},
      {filled({0x80, 200}, 8), PacketKind::Rtcp},   // sender report
      {filled({0x81, 206}, 12), PacketKind::Rtcp},  // PLI
      {filled({0x80, 200}, 7), PacketKind::Unknown},
      {filled({0xc0}, 40), PacketKind::Unknown},
      {filled({0x50}, 40), PacketKind::Unknown},
      {{}, PacketKind::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyPacket(c.bytes), c.kind)
        << describe(c.kind) << " first byte " << (c.bytes.empty() ? -1 : int{c.bytes[0]});
  }
}

}  // namespace
}  // namespace talpontiq::rtc
