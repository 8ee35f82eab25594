#include "protocol/core/keys.h"

#include <gtest/gtest.h>

#include <sstream>

#include "protocol/core/cose.h"
#include "protocol/core/detail/crypto_util.h"
#include "protocol/core/detail/p256.h"
#include "protocol/core/testing/test_util.h"

namespace talpontiq::core::keys {
namespace {

using testing::hex;
using testing::unhex;

template <size_t N>
std::array<uint8_t, N> arr(std::string_view h) {
  auto v = unhex(h);
  std::array<uint8_t, N> out{};
  EXPECT_EQ(v.size(), N);
  std::copy_n(v.begin(), std::min(N, v.size()), out.begin());
  return out;
}

constexpr std::string_view kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
constexpr std::string_view kHalfOrder = "7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8";

// RFC 6979 A.2.5: P-256, SHA-256, message "sample".
TEST(ClientIdentityTest, Rfc6979Sample) {
  const auto x = arr<32>("c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721");
  auto id = ClientIdentity::from_secret(x);
  ASSERT_TRUE(id);
  EXPECT_EQ(hex(id->public_key()),
            "04"
            "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
            "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  const std::string_view msg = "sample";
  const auto digest = detail::sha256(cbor::as_bytes(msg));
  EXPECT_EQ(hex(detail::p256_rfc6979_nonce(x, digest)),
            "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60");
  const auto sig = id->sign(cbor::as_bytes(msg));
  EXPECT_EQ(hex(std::span(sig).first<32>()), "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716");
  // The RFC's s (f7cb1c94…) is above n/2; the low-S form n - s is what we give.
  EXPECT_EQ(hex(std::span(sig).last<32>()), "0834e36ad29a83bf2bc9385e491d6099c8fdf9d1ed67aa7ea5f51f93782857a9");
  std::array<uint8_t, 64> high{};
  std::copy_n(sig.begin(), 32, high.begin());
  auto s_high = unhex("f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  std::copy(s_high.begin(), s_high.end(), high.begin() + 32);
  EXPECT_EQ(cose::low_s(high), sig);
}

TEST(ClientIdentityTest, SecretRange) {
  EXPECT_EQ(ClientIdentity::from_secret(std::array<uint8_t, 32>{}).error(), KeyError::InvalidSecretKey);
  EXPECT_EQ(ClientIdentity::from_secret(arr<32>(kOrder)).error(), KeyError::InvalidSecretKey);
  EXPECT_EQ(ClientIdentity::from_secret(arr<32>(std::string(64, 'f'))).error(), KeyError::InvalidSecretKey);
  auto n_minus_1 = arr<32>(kOrder);
  n_minus_1[31] -= 1;
  EXPECT_TRUE(ClientIdentity::from_secret(n_minus_1));
  std::array<uint8_t, 32> one{};
  one[31] = 1;
  auto g = ClientIdentity::from_secret(one);
  ASSERT_TRUE(g);  // the generator
  EXPECT_EQ(hex(std::span(g->public_key()).subspan(1, 32)),
            "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296");
  EXPECT_EQ(g->fingerprint(), Fingerprint::of(g->public_key()));
}

TEST(ClientIdentityTest, DeterministicAndLowS) {
  std::array<uint8_t, 32> secret{};
  secret.fill(0x5c);
  auto id = ClientIdentity::from_secret(secret);
  ASSERT_TRUE(id);
  const auto half = arr<32>(kHalfOrder);
  for (int i = 0; i < 64; ++i) {
    const std::string msg = "message " + std::to_string(i);
    const auto a = id->sign(cbor::as_bytes(msg));
    EXPECT_EQ(a, id->sign(cbor::as_bytes(msg)));
    EXPECT_TRUE(std::lexicographical_compare(a.begin() + 32, a.end(), half.begin(), half.end()) ||
                std::equal(a.begin() + 32, a.end(), half.begin()));
    EXPECT_TRUE(cose::verify_es256_message(cbor::as_bytes(msg), id->public_key(), a));
  }
}

TEST(FingerprintTest, BytesAsTheyTravelAndDebugText) {
  std::array<uint8_t, 32> secret{};
  secret[31] = 7;
  auto id = ClientIdentity::from_secret(secret);
  ASSERT_TRUE(id);
  const auto& pub = id->public_key();
  EXPECT_NE(Fingerprint::of(pub), Fingerprint::of(std::span(pub).subspan(1)));
  EXPECT_EQ(describe(Fingerprint()), "Fingerprint(00000000\u2026)");
  std::array<uint8_t, 32> b{};
  b[0] = 0x1a;
  b[1] = 0x2b;
  b[2] = 0x3c;
  b[3] = 0x4d;
  EXPECT_EQ(describe(Fingerprint(b)), "Fingerprint(1a2b3c4d\u2026)");
  EXPECT_LT(Fingerprint(), Fingerprint(b));
  std::ostringstream os;
  os << *id;
  EXPECT_EQ(os.str(), "ClientIdentity { fingerprint: " + describe(id->fingerprint()) + ", .. }");
  EXPECT_EQ(os.str().find(hex(secret)), std::string::npos);
}

TEST(TrustedKeyTest, Checks) {
  const CloudSigner signer("issuer-1", std::array<uint8_t, 32>{9});
  std::array<uint8_t, 32> neutral{};
  neutral[0] = 1;
  std::array<uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;  // y = 2 has no x on the curve
  EXPECT_EQ(TrustedKey::create("", neutral).error(), KeyError::EmptyKeyId);
  EXPECT_EQ(TrustedKey::create("k", neutral).error(), KeyError::InvalidPublicKey);
  EXPECT_EQ(TrustedKey::create("k", std::array<uint8_t, 32>{}).error(), KeyError::InvalidPublicKey);  // order 4
  EXPECT_EQ(TrustedKey::create("k", not_a_point).error(), KeyError::InvalidPublicKey);
  // y = 3 is a point of large order; p + 3 is the same y spelled non-canonically, which RFC 8032
  // decoding refuses.
  std::array<uint8_t, 32> y3{};
  y3[0] = 3;
  EXPECT_TRUE(TrustedKey::create("k", y3));
  std::array<uint8_t, 32> y3_plus_p{};
  y3_plus_p.fill(0xff);
  y3_plus_p[0] = 0xf0;
  y3_plus_p[31] = 0x7f;
  const auto non_canonical = TrustedKey::create("k", y3_plus_p);
  ASSERT_FALSE(non_canonical);
  EXPECT_EQ(non_canonical.error(), KeyError::InvalidPublicKey);
  auto key = TrustedKey::create("issuer-1", signer.public_key());
  ASSERT_TRUE(key);
  auto other = TrustedKey::create("issuer-2", signer.public_key());
  ASSERT_TRUE(other);
  const TrustedCloudKeys one(*key);
  EXPECT_TRUE(one.find(cbor::as_bytes("issuer-1")));
  EXPECT_FALSE(one.find(cbor::as_bytes("issuer-")));
  EXPECT_FALSE(one.find(cbor::as_bytes("issuer-11")));
  EXPECT_EQ(TrustedCloudKeys::pair(*key, *key).error(), KeyError::DuplicateKeyId);
  auto two = TrustedCloudKeys::pair(*key, *other);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->find(cbor::as_bytes("issuer-2")), two->find(cbor::as_bytes("issuer-2")));
  EXPECT_EQ(two->find(cbor::as_bytes("issuer-2"))->kid(), "issuer-2");
  std::ostringstream os;
  os << *two << " " << signer;
  EXPECT_EQ(os.str(), "[\"issuer-1\", \"issuer-2\"] CloudSigner { kid: \"issuer-1\", .. }");
}

TEST(BoxIdentityTest, SignsWelcomeWithItsFingerprintAsKid) {
  const auto box = BoxIdentity::from_seed(std::array<uint8_t, 32>{3});
  EXPECT_EQ(box.fingerprint(), Fingerprint::of(box.public_key()));
  messages::Welcome w;
  w.hold_id = "h";
  const auto bytes = box.sign_welcome(w);
  auto s = cose::parse(bytes, cose::Algorithm::Ed25519, cose::kWelcomeType);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kid, cbor::Bytes(box.fingerprint().bytes().begin(), box.fingerprint().bytes().end()));
  EXPECT_TRUE(cose::verify_ed25519(*s, box.public_key()));
  std::ostringstream os;
  os << box;
  EXPECT_EQ(os.str(), "BoxIdentity { fingerprint: " + describe(box.fingerprint()) + ", .. }");
}

}  // namespace
}  // namespace talpontiq::core::keys
