#include "protocol/rtc/media/rtp_packet.h"

#include <gtest/gtest.h>

namespace talpontiq::rtc {
namespace {

TEST(RtpPacket, BuildsAndParsesBack) {
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  const RtpHeader h{true, 102, 0xfffe, 0x89abcdef, 0x01020304};
  const auto bytes = buildRtp(h, payload);
  ASSERT_EQ(bytes.size(), 17u);
  auto p = parseRtp(bytes);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->header.marker);
  EXPECT_EQ(p->header.payloadType, 102);
  EXPECT_EQ(p->header.sequence, 0xfffe);
  EXPECT_EQ(p->header.timestamp, 0x89abcdefu);
  EXPECT_EQ(p->header.ssrc, 0x01020304u);
  EXPECT_EQ(std::vector<uint8_t>(p->payload.begin(), p->payload.end()), payload);
  EXPECT_FALSE(isRtcp(bytes));
}

TEST(RtpPacket, SkipsCsrcsExtensionAndPadding) {
  // Two CSRCs, a one-word extension, a 3-byte payload and 2 bytes of padding.
  std::vector<uint8_t> b = {0xb2, 0x6f, 0, 1, 0,    0,    0, 2,  0, 0, 0, 3,  // V=2 P X CC=2, PT 111
                            0,    0,    0, 9, 0,    0,    0, 10,              // CSRCs
                            0xbe, 0xde, 0, 1, 0x10, 0xff, 0, 0,               // extension, one word
                            7,    8,    9, 0, 2};
  auto p = parseRtp(b);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->csrcCount, 2);
  EXPECT_EQ(p->header.payloadType, 111);
  EXPECT_EQ(std::vector<uint8_t>(p->payload.begin(), p->payload.end()), (std::vector<uint8_t>{7, 8, 9}));
}

TEST(RtpPacket, RefusesMalformedPackets) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    RtpError error;
  };
  const std::vector<uint8_t> hdr = {0x80, 0x66, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  auto with = [&](uint8_t first, std::vector<uint8_t> tail) {
    std::vector<uint8_t> b = hdr;
    b[0] = first;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const Case cases[] = {
      {"short", {0x80, 0x66, 0, 1}, RtpError::TooShort},
      {"version 1", with(0x40, {}), RtpError::BadVersion},
      {"csrc list past the end", with(0x83, {0, 0, 0, 1}), RtpError::TruncatedCsrc},
      {"extension header past the end", with(0x90, {0xbe, 0xde}), RtpError::TruncatedExtension},
      {"extension words past the end", with(0x90, {0xbe, 0xde, 0, 5, 1, 2, 3, 4}), RtpError::TruncatedExtension},
      {"zero padding count", with(0xa0, {1, 0}), RtpError::BadPadding},
      {"padding longer than the payload", with(0xa0, {1, 9}), RtpError::BadPadding},
  };
  for (const auto& c : cases) {
    auto p = parseRtp(c.bytes);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error(), c.error) << c.name;
  }
}

TEST(RtpPacket, TellsRtcpFromRtpOnOnePort) {
  EXPECT_TRUE(isRtcp(std::vector<uint8_t>{0x80, 200, 0, 6}));
  EXPECT_TRUE(isRtcp(std::vector<uint8_t>{0x81, 206, 0, 2}));
  // Marker set on payload type 72..95 would collide, which is why those types are not used.
  EXPECT_FALSE(isRtcp(std::vector<uint8_t>{0x80, 0x80 | 102, 0, 1}));
  EXPECT_FALSE(isRtcp(std::vector<uint8_t>{0x80, 111, 0, 1}));
  EXPECT_FALSE(isRtcp(std::vector<uint8_t>{0x80}));
}

TEST(SequenceUnwrapper, ExtendsAcrossWrapAndReordering) {
  SequenceUnwrapper u;
  const uint64_t a = u.unwrap(65534);
  EXPECT_EQ(u.unwrap(65535), a + 1);
  EXPECT_EQ(u.unwrap(1), a + 3);
  EXPECT_EQ(u.unwrap(0), a + 2);  // late, before the highest
  EXPECT_EQ(u.unwrap(65533), a - 1);
  EXPECT_EQ(u.highest(), a + 3);
}

}  // namespace
}  // namespace talpontiq::rtc
