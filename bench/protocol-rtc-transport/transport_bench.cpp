// SRTP protect/unprotect of 1200-byte packets next to the same cipher work done directly with
// OpenSSL (the floor for that work), and one ICE+DTLS handshake over loopback UDP.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>

#include "protocol/rtc/testing/loopback.h"
#include "protocol/rtc/transport/srtp.h"
#include "protocol/rtc/transport/transport.h"

namespace {

using namespace talpontiq::rtc;

constexpr size_t kPacket = 1200;

std::vector<uint8_t> rtp(uint16_t seq, size_t size) {
  std::vector<uint8_t> p(size, 0x5a);
  p[0] = 0x80;
  p[1] = 102;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  p[8] = 0x12;
  return p;
}

SrtpKeyingMaterial keys(SrtpProfile profile) {
  const size_t n = profile == SrtpProfile::AeadAes128Gcm ? 28 : 30;
  SrtpKeyingMaterial k{profile, std::vector<uint8_t>(n, 1), std::vector<uint8_t>(n, 2)};
  return k;
}

// The RTP packet size, tag included, is what goes on the wire: the payload is 1200 minus the tag.
size_t plainSize(SrtpProfile p) {
  return kPacket - (p == SrtpProfile::AeadAes128Gcm ? 16 : 10);
}

void BM_SrtpProtect(benchmark::State& state) {
  const auto profile = static_cast<SrtpProfile>(state.range(0));
  auto s = std::move(*SrtpSession::create(keys(profile)));
  uint16_t seq = 0;
  auto packet = rtp(0, plainSize(profile));
  for (auto _ : state) {
    packet[2] = static_cast<uint8_t>(seq >> 8);
    packet[3] = static_cast<uint8_t>(seq++);
    benchmark::DoNotOptimize(s->protectRtp(packet));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
  state.SetLabel(std::string(describe(profile)));
}
BENCHMARK(BM_SrtpProtect)->Arg(0)->Arg(1);

void BM_SrtpUnprotect(benchmark::State& state) {
  const auto profile = static_cast<SrtpProfile>(state.range(0));
  auto k = keys(profile);
  auto tx = std::move(*SrtpSession::create(k));
  auto rx = std::move(*SrtpSession::create({k.profile, k.remote, k.local}));
  // Unprotecting refuses replays, so every iteration needs a fresh packet: protect ahead.
  constexpr size_t kBatch = 4096;
  std::vector<std::vector<uint8_t>> wire;
  uint32_t seq = 0;
  auto refill = [&] {
    wire.clear();
    for (size_t i = 0; i < kBatch; ++i)
      wire.push_back(*tx->protectRtp(rtp(static_cast<uint16_t>(seq++), plainSize(profile))));
  };
  refill();
  size_t next = 0;
  for (auto _ : state) {
    if (next == wire.size()) {
      state.PauseTiming();
      refill();
      next = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(rx->unprotectRtp(wire[next++]));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
  state.SetLabel(std::string(describe(profile)));
}
BENCHMARK(BM_SrtpUnprotect)->Arg(0)->Arg(1);

// AES-128-CTR over the payload and HMAC-SHA1 over header, payload and index: what
// SRTP_AES128_CM_SHA1_80 computes per packet, without libsrtp around it.
void BM_RawAesCtrHmacSha1(benchmark::State& state) {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 16> iv{};
  std::array<uint8_t, 20> authKey{};
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* macCtx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(macCtx, authKey.data(), authKey.size(), params);
  EVP_EncryptInit_ex(cipher, EVP_aes_128_ctr(), nullptr, key.data(), iv.data());
  auto packet = rtp(0, kPacket - 10);
  std::vector<uint8_t> out(kPacket + 32);
  uint32_t seq = 0;
  for (auto _ : state) {
    iv[14] = static_cast<uint8_t>(seq >> 8);
    iv[15] = static_cast<uint8_t>(seq++);
    int len = 0;
    EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, iv.data());
    std::memcpy(out.data(), packet.data(), 12);
    EVP_EncryptUpdate(cipher, out.data() + 12, &len, packet.data() + 12, static_cast<int>(packet.size() - 12));
    std::array<uint8_t, 4> roc{};
    std::array<uint8_t, EVP_MAX_MD_SIZE> tag{};
    size_t tagLen = 0;
    EVP_MAC_init(macCtx, nullptr, 0, nullptr);
    EVP_MAC_update(macCtx, out.data(), packet.size());
    EVP_MAC_update(macCtx, roc.data(), roc.size());
    EVP_MAC_final(macCtx, tag.data(), &tagLen, tag.size());
    std::memcpy(out.data() + packet.size(), tag.data(), 10);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
  EVP_MAC_CTX_free(macCtx);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX_free(cipher);
}
BENCHMARK(BM_RawAesCtrHmacSha1);

// AES-128-GCM with the RTP header as associated data: the AEAD profile's work.
void BM_RawAesGcm(benchmark::State& state) {
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(cipher, EVP_aes_128_gcm(), nullptr, key.data(), iv.data());
  auto packet = rtp(0, kPacket - 16);
  std::vector<uint8_t> out(kPacket + 32);
  uint32_t seq = 0;
  for (auto _ : state) {
    iv[10] = static_cast<uint8_t>(seq >> 8);
    iv[11] = static_cast<uint8_t>(seq++);
    int len = 0;
    EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, iv.data());
    EVP_EncryptUpdate(cipher, nullptr, &len, packet.data(), 12);
    EVP_EncryptUpdate(cipher, out.data() + 12, &len, packet.data() + 12, static_cast<int>(packet.size() - 12));
    EVP_EncryptFinal_ex(cipher, out.data() + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 16, out.data() + packet.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
  EVP_CIPHER_CTX_free(cipher);
}
BENCHMARK(BM_RawAesGcm);

// From two new transports (certificates made beforehand, as an engine makes its own once) to
// both reporting connected: ICE checks and nomination, then the DTLS handshake.
void BM_IceDtlsHandshakeLoopback(benchmark::State& state) {
  const auto clientCert = DtlsCertificate::generate();
  const auto boxCert = DtlsCertificate::generate();
  for (auto _ : state) {
    testing::TransportEnd client;
    testing::TransportEnd box;
    testing::wireTransports(client, box, clientCert, boxCert);
    auto connected = [&] { return client.t->isConnected() && box.t->isConnected(); };
    if (!testing::runTransports(client, box, connected, 5'000'000'000))
      state.SkipWithError("handshake did not complete");
  }
}
BENCHMARK(BM_IceDtlsHandshakeLoopback)->Unit(benchmark::kMillisecond);

}  // namespace
