#include "protocol/rtc/transport/stun.h"

#include <gtest/gtest.h>

namespace talpontiq::rtc::stun {
namespace {

// The sample request of RFC 5769 (section 2.1).
const std::vector<uint8_t> kSampleRequest = {
    0x00, 0x01, 0x00, 0x58, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87,
    0xdf, 0xae, 0x80, 0x22, 0x00, 0x10, 0x53, 0x54, 0x55, 0x4e, 0x20, 0x74, 0x65, 0x73, 0x74, 0x20, 0x63, 0x6c,
    0x69, 0x65, 0x6e, 0x74, 0x00, 0x24, 0x00, 0x04, 0x6e, 0x00, 0x01, 0xff, 0x80, 0x29, 0x00, 0x08, 0x93, 0x2f,
    0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36, 0x00, 0x06, 0x00, 0x09, 0x65, 0x76, 0x74, 0x6a, 0x3a, 0x68, 0x36, 0x76,
    0x59, 0x20, 0x20, 0x20, 0x00, 0x08, 0x00, 0x14, 0x9a, 0xea, 0xa7, 0x0c, 0xbf, 0xd8, 0xcb, 0x56, 0x78, 0x1e,
    0xf2, 0xb5, 0xb2, 0xd3, 0xf2, 0x49, 0xc1, 0xb5, 0x71, 0xa2, 0x80, 0x28, 0x00, 0x04, 0xe5, 0x7a, 0x3b, 0xcf};

TEST(Stun, ParsesTheRfc5769SampleRequest) {
  auto m = parse(kSampleRequest);
  ASSERT_TRUE(m.has_value()) << m.error();
  EXPECT_EQ(m->messageClass, MessageClass::Request);
  EXPECT_EQ(m->method, kBindingMethod);
  EXPECT_EQ(m->username, "evtj:h6vY");
  EXPECT_EQ(m->priority, 0x6e0001ffu);
  EXPECT_EQ(m->iceControlled, 0x932ff9b151263b36ull);
  EXPECT_TRUE(m->hasFingerprint);
  EXPECT_TRUE(verifyIntegrity(kSampleRequest, *m, "VOkJxbRl1RmTxUk/WvJxBt"));
  EXPECT_FALSE(verifyIntegrity(kSampleRequest, *m, "VOkJxbRl1RmTxUk/WvJxBT"));
}

TEST(Stun, RoundTripsWhatIceSends) {
  Message request;
  request.transactionId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  request.username = "abcd:efgh";
  request.priority = 1853824767;
  request.useCandidate = true;
  request.iceControlling = 0x0102030405060708ull;

  Message v4;
  v4.messageClass = MessageClass::SuccessResponse;
  v4.xorMappedAddress = SocketAddress::parse("192.0.2.1:32853");

  Message v6;
  v6.messageClass = MessageClass::SuccessResponse;
  v6.xorMappedAddress = SocketAddress::parse("[2001:db8:1234:5678:11:2233:4455:6677]:32853");

  Message error;
  error.messageClass = MessageClass::ErrorResponse;
  error.errorCode = ErrorCode{kRoleConflict, "Role Conflict"};

  for (const Message& m : {request, v4, v6, error}) {
    const auto bytes = encode(m, "the-password-here");
    auto back = parse(bytes);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->messageClass, m.messageClass);
    EXPECT_EQ(back->transactionId, m.transactionId);
    EXPECT_EQ(back->username, m.username);
    EXPECT_EQ(back->priority, m.priority);
    EXPECT_EQ(back->useCandidate, m.useCandidate);
    EXPECT_EQ(back->iceControlling, m.iceControlling);
    EXPECT_EQ(back->xorMappedAddress, m.xorMappedAddress);
    EXPECT_EQ(back->errorCode, m.errorCode);
    EXPECT_TRUE(back->hasFingerprint);
    EXPECT_TRUE(verifyIntegrity(bytes, *back, "the-password-here"));
    EXPECT_FALSE(verifyIntegrity(bytes, *back, "another-password"));
  }
}

TEST(Stun, RefusesDamagedMessages) {
  Message m;
  m.username = "abcd:efgh";
  const auto good = encode(m, "pw");
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ParseError error;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}, ParseError::TooShort});
  cases.push_back({"header only, cut", std::vector<uint8_t>(good.begin(), good.begin() + 19), ParseError::TooShort});
  auto cookie = good;
  cookie[5] ^= 1;
  cases.push_back({"wrong magic cookie", cookie, ParseError::NotStun});
  auto cut = good;
  cut.resize(good.size() - 4);
  cases.push_back({"length beyond the datagram", cut, ParseError::BadLength});
  auto overrun = good;
  overrun[22] = 0x7f;  // USERNAME length far beyond the message
  cases.push_back({"attribute overruns", overrun, ParseError::TruncatedAttribute});
  auto flipped = good;
  flipped[25] ^= 0x20;  // a USERNAME byte, under the fingerprint
  cases.push_back({"fingerprint no longer matches", flipped, ParseError::BadFingerprint});
  auto badPriority = encode(Message{}, std::nullopt, false);
  badPriority.insert(badPriority.end(), {0x00, 0x24, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00});
  badPriority[3] = 8;
  cases.push_back({"PRIORITY of the wrong size", badPriority, ParseError::BadAttribute});

  for (const auto& c : cases) {
    auto r = parse(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(Stun, IntegrityCoversTheMessage) {
  Message m;
  m.username = "abcd:efgh";
  m.priority = 7;
  auto bytes = encode(m, "pw", /*fingerprint=*/false);
  bytes[27] ^= 1;  // inside PRIORITY, covered by MESSAGE-INTEGRITY only
  auto parsed = parse(bytes);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_FALSE(verifyIntegrity(bytes, *parsed, "pw"));
  auto none = encode(m, std::nullopt);
  EXPECT_FALSE(verifyIntegrity(none, *parse(none), "pw"));
}

}  // namespace
}  // namespace talpontiq::rtc::stun
