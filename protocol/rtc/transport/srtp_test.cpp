#include "protocol/rtc/transport/srtp.h"

#include <gtest/gtest.h>

namespace talpontiq::rtc {
namespace {

std::vector<uint8_t> rtpPacket(uint16_t seq, size_t payload = 160) {
  std::vector<uint8_t> p = {
      0x80, 111, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0x10, 0, 0x12, 0x34, 0x56, 0x78};
  for (size_t i = 0; i < payload; ++i) p.push_back(static_cast<uint8_t>(i + seq));
  return p;
}

std::vector<uint8_t> rtcpReceiverReport() {
  return {0x80, 201, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78};
}

SrtpKeyingMaterial keys(SrtpProfile p, uint8_t seed) {
  const size_t n = p == SrtpProfile::AeadAes128Gcm ? 28 : 30;
  SrtpKeyingMaterial k{p, std::vector<uint8_t>(n), std::vector<uint8_t>(n)};
  for (size_t i = 0; i < n; ++i) {
    k.local[i] = static_cast<uint8_t>(seed + i);
    k.remote[i] = static_cast<uint8_t>(seed * 3 + i);
  }
  return k;
}

SrtpKeyingMaterial mirrored(const SrtpKeyingMaterial& k) {
  return {k.profile, k.remote, k.local};
}

TEST(Srtp, ProtectsAndUnprotectsBothWaysWithEitherProfile) {
  for (SrtpProfile profile : {SrtpProfile::Aes128CmSha1_80, SrtpProfile::AeadAes128Gcm}) {
    auto k = keys(profile, 5);
    auto a = SrtpSession::create(k);
    auto b = SrtpSession::create(mirrored(k));
    ASSERT_TRUE(a && b);
    for (uint16_t seq = 1; seq < 50; ++seq) {
      const auto plain = rtpPacket(seq, seq * 20);
      auto wire = (*a)->protectRtp(plain);
      ASSERT_TRUE(wire);
      EXPECT_EQ(wire->size(), plain.size() + (profile == SrtpProfile::AeadAes128Gcm ? 16u : 10u));
      EXPECT_NE(std::vector<uint8_t>(wire->begin() + 12, wire->begin() + 20),
                std::vector<uint8_t>(plain.begin() + 12, plain.begin() + 20));
      auto back = (*b)->unprotectRtp(*wire);
      ASSERT_TRUE(back) << describe(back.error());
      EXPECT_EQ(*back, plain);
    }
    auto rtcp = (*b)->protectRtcp(rtcpReceiverReport());
    ASSERT_TRUE(rtcp);
    auto rtcpBack = (*a)->unprotectRtcp(*rtcp);
    ASSERT_TRUE(rtcpBack);
    EXPECT_EQ(*rtcpBack, rtcpReceiverReport());
  }
}

TEST(Srtp, RefusesTamperedReplayedAndForeignPackets) {
  auto k = keys(SrtpProfile::Aes128CmSha1_80, 9);
  auto a = std::move(*SrtpSession::create(k));
  auto b = std::move(*SrtpSession::create(mirrored(k)));
  auto other = std::move(*SrtpSession::create(mirrored(keys(SrtpProfile::Aes128CmSha1_80, 10))));

  const auto wire = *a->protectRtp(rtpPacket(100));
  auto tampered = wire;
  tampered[20] ^= 1;
  auto badTag = wire;
  badTag.back() ^= 1;
  EXPECT_EQ(b->unprotectRtp(tampered).error(), SrtpError::AuthFailed);
  EXPECT_EQ(b->unprotectRtp(badTag).error(), SrtpError::AuthFailed);
  EXPECT_EQ(other->unprotectRtp(wire).error(), SrtpError::AuthFailed);
  ASSERT_TRUE(b->unprotectRtp(wire));
  EXPECT_EQ(b->unprotectRtp(wire).error(), SrtpError::Replayed);
  EXPECT_EQ(b->unprotectRtp(std::vector<uint8_t>(wire.begin(), wire.begin() + 8)).error(), SrtpError::TooShort);

  // Far behind the replay window (1024 packets) is refused even if never seen.
  const auto old = *a->protectRtp(rtpPacket(101));
  for (uint16_t seq = 102; seq < 102 + 1100; ++seq) ASSERT_TRUE(b->unprotectRtp(*a->protectRtp(rtpPacket(seq, 8))));
  EXPECT_EQ(b->unprotectRtp(old).error(), SrtpError::Replayed);

  auto rtcp = *a->protectRtcp(rtcpReceiverReport());
  ASSERT_TRUE(b->unprotectRtcp(rtcp));
  EXPECT_EQ(b->unprotectRtcp(rtcp).error(), SrtpError::Replayed);
}

TEST(Srtp, RefusesKeysOfTheWrongLength) {
  auto k = keys(SrtpProfile::Aes128CmSha1_80, 1);
  k.local.pop_back();
  EXPECT_EQ(SrtpSession::create(k).error(), SrtpError::BadKey);
  auto g = keys(SrtpProfile::AeadAes128Gcm, 1);
  g.profile = SrtpProfile::Aes128CmSha1_80;
  EXPECT_EQ(SrtpSession::create(g).error(), SrtpError::BadKey);
}

}  // namespace
}  // namespace talpontiq::rtc
