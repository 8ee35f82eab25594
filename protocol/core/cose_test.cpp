#include "protocol/core/cose.h"

#include <gtest/gtest.h>

#include "protocol/core/detail/ed25519.h"
#include "protocol/core/keys.h"
#include "protocol/core/testing/test_util.h"

namespace talpontiq::core::cose {
namespace {

using testing::hex;
using testing::raw_map;
using testing::text_hex;
using testing::unhex;

const Bytes kPayload = raw_map({{"v", "01"}, {"leave", "f5"}});

struct Fixture {
  keys::CloudSigner signer{"kid-1", std::array<uint8_t, 32>{1}};
  keys::ClientIdentity client = *keys::ClientIdentity::from_secret(std::array<uint8_t, 32>{0, 0, 0, 9});
};

TEST(CoseLayoutTest, HeaderSigStructureEnvelope) {
  const Bytes kid = {0x6b, 0x31};
  EXPECT_EQ(hex(protected_header(Algorithm::ES256, "a/b", kid)),
            "a3"
            "0126"
            "03"
            "63612f62"
            "04"
            "426b31");
  EXPECT_EQ(hex(protected_header(Algorithm::Ed25519, "a/b", kid)),
            "a3"
            "0132"
            "03"
            "63612f62"
            "04"
            "426b31");
  const Bytes header = protected_header(Algorithm::Ed25519, "a/b", kid);
  EXPECT_EQ(hex(to_be_signed(header, kPayload)),
            "84"
            "6a5369676e617475726531"
            "4c" +
                hex(header) +
                "40"
                "4b" +
                hex(kPayload));
  const Bytes sig(64, 0xab);
  std::string sig_hex;
  for (int i = 0; i < 64; ++i) sig_hex += "ab";
  EXPECT_EQ(hex(envelope(header, kPayload, sig)),
            "d284"
            "4c" +
                hex(header) +
                "a0"
                "4b" +
                hex(kPayload) + "5840" + sig_hex);
}

// An object built from parts, for refusal cases.
Bytes object(const std::string& tag_and_array, const Bytes& header, const std::string& unprotected,
             const Bytes& payload, const Bytes& sig) {
  Bytes out = unhex(tag_and_array);
  cbor::write_bytes(out, header);
  auto u = unhex(unprotected);
  out.insert(out.end(), u.begin(), u.end());
  cbor::write_bytes(out, payload);
  cbor::write_bytes(out, sig);
  return out;
}

Bytes header_from(const std::string& h) {
  return unhex(h);
}

// A signed grant-typed object of exactly `size` bytes (padding a byte string in the payload).
Bytes of_size(const keys::CloudSigner& signer, size_t size) {
  for (size_t pad = 0; pad < size; ++pad) {
    Bytes pad_value;
    cbor::write_bytes(pad_value, Bytes(pad, 0));
    Bytes obj = signer.sign(kHoldGrantType, raw_map({{"v", "01"}, {"pad", hex(pad_value)}}));
    if (obj.size() == size) return obj;
  }
  return {};
}

TEST(CoseParseTest, Refusals) {
  Fixture fx;
  const Bytes good = fx.signer.sign(kHoldGrantType, kPayload);
  auto ok = parse(good, Algorithm::Ed25519, kHoldGrantType);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->kid, (Bytes{'k', 'i', 'd', '-', '1'}));
  EXPECT_EQ(ok->fields.size(), 1u);  // "leave"; "v" was checked and removed
  const Bytes sig(ok->signature.begin(), ok->signature.end());
  const std::string ct = text_hex(kHoldGrantType);
  const Bytes h_ok = header_from("a3 0132 03" + ct + " 04 456b69642d31");
  ASSERT_EQ(object("d284", h_ok, "a0", kPayload, sig), good);
  const Bytes v2 = raw_map({{"v", "02"}, {"leave", "f5"}});
  const auto M = cbor::DecodeError::Malformed;
  const auto U = cbor::DecodeError::UnsupportedVersion;
  struct Case {
    const char* name;
    Bytes bytes;
    Algorithm alg;
    std::string_view type;
    cbor::DecodeError want;
  };
  const std::vector<Case> kCases = {
      {"two-byte tag head", object("d81284", h_ok, "a0", kPayload, sig), Algorithm::Ed25519, kHoldGrantType, M},
      {"tag 17", object("d184", h_ok, "a0", kPayload, sig), Algorithm::Ed25519, kHoldGrantType, M},
      {"array of 3",
       [&] {
         Bytes b = unhex("d283");
         cbor::write_bytes(b, h_ok);
         b.push_back(0xa0);
         cbor::write_bytes(b, kPayload);
         return b;
       }(),
       Algorithm::Ed25519, kHoldGrantType, M},
      {"header order 1, 4, 3", object("d284", header_from("a3 0132 04 456b69642d31 03" + ct), "a0", kPayload, sig),
       Algorithm::Ed25519, kHoldGrantType, M},
      {"unprotected kid", object("d284", h_ok, "a1 04 40", kPayload, sig), Algorithm::Ed25519, kHoldGrantType, M},
      {"alg -8", object("d284", header_from("a3 0127 03" + ct + " 04 456b69642d31"), "a0", kPayload, sig),
       Algorithm::Ed25519, kHoldGrantType, M},
      {"alg -8 where ES256 is expected",
       object("d284", header_from("a3 0127 03" + text_hex(kHelloType) + " 04 456b69642d31"), "a0", kPayload, sig),
       Algorithm::ES256, kHelloType, M},
      {"ES256 object read as Ed25519",
       object("d284", header_from("a3 0126 03" + ct + " 04 456b69642d31"), "a0", kPayload, sig), Algorithm::Ed25519,
       kHoldGrantType, M},
      {"Ed25519 object read as ES256", good, Algorithm::ES256, kHoldGrantType, M},
      {"welcome type read as grant", fx.signer.sign(kWelcomeType, kPayload), Algorithm::Ed25519, kHoldGrantType, M},
      {"v 2 wins over alg", object("d284", header_from("a3 0127 03" + ct + " 04 456b69642d31"), "a0", v2, sig),
       Algorithm::Ed25519, kHoldGrantType, U},
      {"v 2 wins over content type", fx.signer.sign(kWelcomeType, v2), Algorithm::Ed25519, kHoldGrantType, U},
      {"v 2", fx.signer.sign(kHoldGrantType, v2), Algorithm::Ed25519, kHoldGrantType, U},
      {"payload without v", fx.signer.sign(kHoldGrantType, raw_map({{"leave", "f5"}})), Algorithm::Ed25519,
       kHoldGrantType, M},
      {"empty kid", object("d284", header_from("a3 0132 03" + ct + " 04 40"), "a0", kPayload, sig), Algorithm::Ed25519,
       kHoldGrantType, M},
      {"no kid", object("d284", header_from("a2 0132 03" + ct), "a0", kPayload, sig), Algorithm::Ed25519,
       kHoldGrantType, M},
      {"crit entry", object("d284", header_from("a4 0132 02 80 03" + ct + " 04 456b69642d31"), "a0", kPayload, sig),
       Algorithm::Ed25519, kHoldGrantType, M},
      {"iv entry", object("d284", header_from("a4 0132 03" + ct + " 04 456b69642d31 05 40"), "a0", kPayload, sig),
       Algorithm::Ed25519, kHoldGrantType, M},
      {"63-byte signature", object("d284", h_ok, "a0", kPayload, Bytes(63, 1)), Algorithm::Ed25519, kHoldGrantType, M},
      {"65-byte signature", object("d284", h_ok, "a0", kPayload, Bytes(65, 1)), Algorithm::Ed25519, kHoldGrantType, M},
      {"detached payload",
       [&] {
         Bytes b = unhex("d284");
         cbor::write_bytes(b, h_ok);
         b.push_back(0xa0);
         b.push_back(0xf6);
         cbor::write_bytes(b, sig);
         return b;
       }(),
       Algorithm::Ed25519, kHoldGrantType, M},
      {"trailing byte",
       [&] {
         Bytes b = good;
         b.push_back(0);
         return b;
       }(),
       Algorithm::Ed25519, kHoldGrantType, M},
      {"2049 bytes", of_size(fx.signer, 2049), Algorithm::Ed25519, kHoldGrantType, M},
      {"non-minimal kid head",
       object("d284", header_from("a3 0132 03" + ct + " 04 58056b69642d31"), "a0", kPayload, sig), Algorithm::Ed25519,
       kHoldGrantType, M},
      {"empty", {}, Algorithm::Ed25519, kHoldGrantType, M},
  };
  for (const auto& c : kCases) {
    auto r = parse(c.bytes, c.alg, c.type);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  EXPECT_EQ(kCases[22].bytes.size(), 2049u);
}

TEST(CoseVerifyTest, Es256LowSAndRanges) {
  Fixture fx;
  const Bytes header = protected_header(Algorithm::ES256, kHelloType, fx.client.fingerprint().bytes());
  const Bytes tbs = to_be_signed(header, kPayload);
  const auto sig = fx.client.sign(tbs);
  auto s = parse(envelope(header, kPayload, sig), Algorithm::ES256, kHelloType);
  ASSERT_TRUE(s);
  EXPECT_TRUE(verify_es256(*s, fx.client.public_key()));

  // (r, n - s) is the same signature mathematically, refused for its high S.
  const auto n = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  Signature high = sig;
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = n[i] - sig[32 + i] - borrow;
    borrow = d < 0;
    high[32 + i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  auto hs = parse(envelope(header, kPayload, high), Algorithm::ES256, kHelloType);
  ASSERT_TRUE(hs);
  EXPECT_FALSE(verify_es256(*hs, fx.client.public_key()));
  EXPECT_EQ(low_s(high), sig);
  EXPECT_EQ(low_s(sig), sig);
  EXPECT_EQ(low_s(Signature{}), Signature{});

  // r or s out of range.
  Signature r_n = sig;
  std::copy(n.begin(), n.end(), r_n.begin());
  Signature s_zero = sig;
  std::fill(s_zero.begin() + 32, s_zero.end(), 0);
  EXPECT_EQ(low_s(r_n), r_n);
  for (const auto& bad : {r_n, s_zero}) {
    auto b = parse(envelope(header, kPayload, bad), Algorithm::ES256, kHelloType);
    ASSERT_TRUE(b);
    EXPECT_FALSE(verify_es256(*b, fx.client.public_key()));
  }
  // Another key, and a key that is no point.
  auto other = keys::ClientIdentity::from_secret(std::array<uint8_t, 32>{0, 0, 0, 10});
  EXPECT_FALSE(verify_es256(*s, other->public_key()));
  auto not_point = fx.client.public_key();
  not_point[64] ^= 1;
  EXPECT_FALSE(verify_es256(*s, not_point));
}

TEST(CoseVerifyTest, Ed25519AndExternalAad) {
  Fixture fx;
  const Bytes good = fx.signer.sign(kHoldGrantType, kPayload);
  auto s = parse(good, Algorithm::Ed25519, kHoldGrantType);
  ASSERT_TRUE(s);
  EXPECT_TRUE(verify_ed25519(*s, fx.signer.public_key()));
  Signed tampered = *s;
  tampered.signature[0] ^= 1;
  EXPECT_FALSE(verify_ed25519(tampered, fx.signer.public_key()));
  // Signed over a structure whose external_aad is not empty.
  Bytes tbs = to_be_signed(s->protected_bytes, kPayload);
  const size_t aad_at = 1 + 11 + 2 + s->protected_bytes.size();
  ASSERT_EQ(tbs[aad_at], 0x40);
  tbs[aad_at] = 0x41;
  tbs.insert(tbs.begin() + static_cast<ptrdiff_t>(aad_at) + 1, 0x00);
  const detail::Ed25519Key key(std::array<uint8_t, 32>{1});
  const auto aad_sig = key.sign(tbs);
  EXPECT_TRUE(verify_ed25519_message(tbs, fx.signer.public_key(), aad_sig));
  auto with_aad = parse(envelope(s->protected_bytes, kPayload, aad_sig), Algorithm::Ed25519, kHoldGrantType);
  ASSERT_TRUE(with_aad);
  EXPECT_FALSE(verify_ed25519(*with_aad, fx.signer.public_key()));
}

}  // namespace
}  // namespace talpontiq::core::cose
