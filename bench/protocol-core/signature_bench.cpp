// Signing and checking protocol objects next to the raw primitives: OpenSSL ECDSA P-256 and
// libsodium Ed25519. The difference is the cost of our layouts and checks on top.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "protocol/core/cose.h"
#include "protocol/core/keys.h"
#include "protocol/core/verify.h"

namespace {

using namespace talpontiq::core;

const std::array<uint8_t, 32> kSecret = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

messages::HoldGrant grant() {
  messages::HoldGrant g;
  g.hold_id = "7f3c2a10-hold";
  g.box_id = "box-3f2a";
  g.scopes = messages::ScopeSet{messages::Scope::Camera, messages::Scope::ScreenToTv};
  g.iat = 1767225600;
  g.exp = 1767225600 + 86400;
  return g;
}

void BM_Es256SignOurs(benchmark::State& state) {
  auto id = keys::ClientIdentity::from_secret(kSecret);
  const cbor::Bytes msg(300, 0x5a);
  for (auto _ : state) benchmark::DoNotOptimize(id->sign(msg));
}
BENCHMARK(BM_Es256SignOurs);

EVP_PKEY* openssl_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  return key;
}

void BM_Es256SignOpenSsl(benchmark::State& state) {
  EVP_PKEY* key = openssl_key();
  const cbor::Bytes msg(300, 0x5a);
  std::array<uint8_t, 80> sig{};
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = sig.size();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(sig);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_Es256SignOpenSsl);

void BM_Es256VerifyHelloOurs(benchmark::State& state) {
  auto id = keys::ClientIdentity::from_secret(kSecret);
  const keys::CloudSigner issuer("cloud", kSecret);
  const keys::TrustedCloudKeys trusted(*keys::TrustedKey::create("cloud", issuer.public_key()));
  auto g = grant();
  g.client_fp = id->fingerprint().bytes();
  auto hs = verify::ClientHandshake::create(trusted, issuer.sign_grant(g), id->public_key(), {}, {});
  const auto hello = hs->hello(*id, 1767225600);
  for (auto _ : state) {
    auto s = cose::parse(hello, cose::Algorithm::ES256, cose::kHelloType);
    benchmark::DoNotOptimize(cose::verify_es256(*s, id->public_key()));
  }
}
BENCHMARK(BM_Es256VerifyHelloOurs);

void BM_Es256VerifyOpenSsl(benchmark::State& state) {
  EVP_PKEY* key = openssl_key();
  const cbor::Bytes msg(800, 0x5a);
  std::array<uint8_t, 80> sig{};
  size_t len = sig.size();
  EVP_MD_CTX* sctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(sctx, nullptr, EVP_sha256(), nullptr, key);
  EVP_DigestSign(sctx, sig.data(), &len, msg.data(), msg.size());
  EVP_MD_CTX_free(sctx);
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    benchmark::DoNotOptimize(EVP_DigestVerify(ctx, sig.data(), len, msg.data(), msg.size()));
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_Es256VerifyOpenSsl);

void BM_Ed25519SignGrantOurs(benchmark::State& state) {
  const keys::CloudSigner issuer("cloud", kSecret);
  const auto g = grant();
  for (auto _ : state) benchmark::DoNotOptimize(issuer.sign_grant(g));
}
BENCHMARK(BM_Ed25519SignGrantOurs);

void BM_Ed25519SignSodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium");
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  crypto_sign_ed25519_seed_keypair(pk.data(), sk.data(), kSecret.data());
  const cbor::Bytes msg(300, 0x5a);
  std::array<uint8_t, 64> sig{};
  for (auto _ : state) {
    crypto_sign_ed25519_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519SignSodium);

void BM_Ed25519VerifyGrantOurs(benchmark::State& state) {
  const keys::CloudSigner issuer("cloud", kSecret);
  const keys::TrustedCloudKeys trusted(*keys::TrustedKey::create("cloud", issuer.public_key()));
  const auto bytes = issuer.sign_grant(grant());
  for (auto _ : state) benchmark::DoNotOptimize(verify::verify_grant(trusted, bytes));
}
BENCHMARK(BM_Ed25519VerifyGrantOurs);

void BM_Ed25519VerifySodium(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium");
  std::array<uint8_t, 32> pk{};
  std::array<uint8_t, 64> sk{};
  crypto_sign_ed25519_seed_keypair(pk.data(), sk.data(), kSecret.data());
  const cbor::Bytes msg(300, 0x5a);
  std::array<uint8_t, 64> sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_ed25519_verify_detached(sig.data(), msg.data(), msg.size(), pk.data()));
  }
}
BENCHMARK(BM_Ed25519VerifySodium);

}  // namespace
