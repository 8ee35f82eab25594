#include "protocol/client/client_key.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sstream>
#include <string>

namespace talpontiq::client {
namespace {

SecretKey32 counting_secret(uint8_t start) {
  SecretKey32 s{};
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(start + i);
  return s;
}

TEST(ClientKey, FromSecretIsDeterministicAndRefusesInvalidScalars) {
  const auto secret = counting_secret(1);
  auto a = ClientKey::from_secret(secret);
  auto b = ClientKey::from_secret(secret);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key(), b->public_key());
  EXPECT_EQ(a->public_key()[0], 0x04);
  EXPECT_TRUE(a->is_local());

  const SecretKey32 zero{};
  SecretKey32 order = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                       0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  for (const auto& bad : {zero, order}) {
    auto k = ClientKey::from_secret(bad);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().text, "invalid secret key");
  }
}

TEST(ClientKey, GenerateDrawsAgainUntilTheSecretIsValid) {
  int calls = 0;
  SecretKey32 kept{};
  auto key = ClientKey::generate(
      [&](std::span<uint8_t> out) {
        ++calls;
        // First an invalid scalar (zero), then a valid one.
        for (size_t i = 0; i < out.size(); ++i) out[i] = calls == 1 ? 0 : static_cast<uint8_t>(7 + i);
        return true;
      },
      &kept);
  ASSERT_TRUE(key);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(kept, counting_secret(7));
  EXPECT_EQ(key->public_key(), ClientKey::from_secret(kept)->public_key());

  auto failed = ClientKey::generate([](std::span<uint8_t>) { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "no randomness");
}

TEST(ClientKey, OsEntropyFillsLongRequests) {
  std::vector<uint8_t> buf(1000, 0);
  ASSERT_TRUE(os_entropy(buf));
  EXPECT_NE(std::count(buf.begin(), buf.end(), 0), 1000);
  auto key = ClientKey::generate();
  ASSERT_TRUE(key);
}

TEST(ClientKey, LocalSignatureVerifiesWithItsPublicKey) {
  auto key = ClientKey::from_secret(counting_secret(3)).value();
  const std::string msg = "hello box";
  auto sig = key.sign(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  ASSERT_TRUE(sig);
  // Checked by OpenSSL, independently of the signer.
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  ASSERT_NE(pctx, nullptr);
  ASSERT_EQ(EVP_PKEY_fromdata_init(pctx), 1);
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("group", group, 0),
                         OSSL_PARAM_construct_octet_string("pub", const_cast<uint8_t*>(key.public_key().data()), 65),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* pkey = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX_free(pctx);
  // r || s to DER.
  auto der_int = [](const uint8_t* p) {
    std::vector<uint8_t> v(p, p + 32);
    while (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80)) v.erase(v.begin());
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    v.insert(v.begin(), static_cast<uint8_t>(v.size()));
    v.insert(v.begin(), 0x02);
    return v;
  };
  auto r = der_int(sig->data());
  auto s = der_int(sig->data() + 32);
  std::vector<uint8_t> der{0x30, static_cast<uint8_t>(r.size() + s.size())};
  der.insert(der.end(), r.begin(), r.end());
  der.insert(der.end(), s.begin(), s.end());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey), 1);
  EXPECT_EQ(EVP_DigestVerify(md, der.data(), der.size(), reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), 1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);
}

TEST(ClientKey, ExternalKeyAsksItsSigner) {
  core::messages::PublicKey65 pk{};
  pk[0] = 0x04;
  pk[64] = 9;
  int calls = 0;
  auto signer =
      std::make_shared<const ClientKey::Signer>([&](std::span<const uint8_t> m) -> std::optional<Signature64> {
        ++calls;
        if (m.empty()) return std::nullopt;
        Signature64 s{};
        s[0] = m[0];
        return s;
      });
  ClientKey key(ClientKey::External{pk, signer});
  EXPECT_FALSE(key.is_local());
  EXPECT_EQ(key.public_key(), pk);
  const uint8_t m[] = {42};
  EXPECT_EQ(key.sign(m).value()[0], 42);
  EXPECT_FALSE(key.sign({}));
  EXPECT_EQ(calls, 2);
}

TEST(ClientKey, DebugTextNeverShowsASecret) {
  std::ostringstream local, external;
  local << ClientKey::from_secret(counting_secret(1)).value();
  EXPECT_EQ(local.str().rfind("Local(ClientIdentity", 0), 0u) << local.str();
  EXPECT_EQ(local.str().back(), ')');
  external << ClientKey(ClientKey::External{});
  EXPECT_EQ(external.str(), "External");
}

}  // namespace
}  // namespace talpontiq::client
