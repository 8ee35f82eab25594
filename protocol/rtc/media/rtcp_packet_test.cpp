#include "protocol/rtc/media/rtcp_packet.h"

#include <gtest/gtest.h>

namespace talpontiq::rtc {
namespace {

TEST(RtcpPacket, CompoundRoundTrip) {
  const std::vector<RtcpPacket> packets = {
      SenderReport{
          0x11, 0x0102030405060708ull, 90000, 10, 12000, {ReportBlock{0x22, 25, -3, 70000, 12, 0x11112222, 655}}},
      ReceiverReport{0x33, {ReportBlock{0x44, 0, 1234567, 5, 0, 0, 0}}},
      SourceDescription{{{0x11, "box"}, {0x33, "a-longer-cname"}}},
      Goodbye{{0x11, 0x33}},
      Nack{0x11, 0x22, {100, 101, 116, 117, 200}},
      PictureLossIndication{0x11, 0x22},
      FullIntraRequest{0x11, {{0x22, 7}, {0x23, 8}}},
  };
  std::vector<uint8_t> bytes;
  for (const auto& p : packets) appendRtcp(p, bytes);
  ASSERT_EQ(bytes.size() % 4, 0u);
  auto back = parseRtcp(bytes);
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) EXPECT_TRUE((*back)[i] == packets[i]) << "packet " << i;
}

TEST(RtcpPacket, NackPairsCoverSixteenFollowers) {
  const std::vector<uint16_t> lost = {65535, 0, 15, 16, 40};
  const auto pairs = packNack(lost);
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0], (std::pair<uint16_t, uint16_t>{65535, (1u << 0) | (1u << 15)}));  // 0 and 15 ride on 65535
  EXPECT_EQ(pairs[1], (std::pair<uint16_t, uint16_t>{16, 0}));
  EXPECT_EQ(pairs[2], (std::pair<uint16_t, uint16_t>{40, 0}));
}

TEST(RtcpPacket, SkipsUnknownTypesAndFormats) {
  std::vector<uint8_t> bytes;
  appendRtcp(ReceiverReport{1, {}}, bytes);
  // APP (204) and a transport-wide feedback format (15) are not ours.
  const std::vector<uint8_t> app = {0x80, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'};
  const std::vector<uint8_t> twcc = {0x8f, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};
  bytes.insert(bytes.end(), app.begin(), app.end());
  bytes.insert(bytes.end(), twcc.begin(), twcc.end());
  auto back = parseRtcp(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 1u);
}

TEST(RtcpPacket, RefusesMalformedCompounds) {
  std::vector<uint8_t> good;
  appendRtcp(ReceiverReport{1, {ReportBlock{}}}, good);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    RtcpError error;
  };
  auto edit = [&](auto f) {
    auto b = good;
    f(b);
    return b;
  };
  const Case cases[] = {
      {"three bytes", {0x80, 201, 0}, RtcpError::TooShort},
      {"trailing bytes after a packet", edit([](auto& b) {
         b.insert(b.end(), {0x80, 201});
       }),
       RtcpError::TooShort},
      {"version 0", edit([](auto& b) { b[0] = 0x01; }), RtcpError::BadVersion},
      {"length past the datagram", edit([](auto& b) { b[3] = 20; }), RtcpError::BadLength},
      {"report count beyond the body", edit([](auto& b) { b[0] = 0x82; }), RtcpError::BadCount},
      {"padding on a packet that is not last", edit([&](auto& b) {
         b[0] |= 0x20;
         b.insert(b.end(), good.begin(), good.end());
       }),
       RtcpError::BadPadding},
      {"padding larger than the body", edit([](auto& b) {
         b[0] |= 0x20;
         b.back() = 200;
       }),
       RtcpError::BadPadding},
      {"fir with a partial entry", {0x84, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}, RtcpError::BadCount},
      {"sdes item past the chunk", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}, RtcpError::BadItem},
      {"sdes without end of items", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'}, RtcpError::BadItem},
  };
  for (const auto& c : cases) {
    auto r = parseRtcp(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace talpontiq::rtc
