// SRTP protect/unprotect of 1200-byte packets next to the same cipher work done directly with
// OpenSSL (the floor for that work), and one ICE+DTLS handshake over loopback UDP.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>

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

Instant realNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct UdpPeer {
  int fd = -1;
  SocketAddress address;
  std::unique_ptr<Transport> t;
  Instant timeout = 0;
  bool connected = false;

  UdpPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    address = SocketAddress::v4({127, 0, 0, 1}, ntohs(sa.sin_port));
  }
  ~UdpPeer() { ::close(fd); }

  void drain() {
    while (true) {
      auto out = t->pollOutput();
      if (auto* d = std::get_if<Datagram>(&out)) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        std::memcpy(&to.sin_addr, d->destination.ip(), 4);
        to.sin_port = htons(d->destination.port());
        ::sendto(fd, d->contents.data(), d->contents.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      } else if (auto* e = std::get_if<TransportEvent>(&out)) {
        if (std::holds_alternative<transport_event::Connected>(*e)) connected = true;
      } else {
        timeout = std::get<TransportTimeout>(out).at;
        return;
      }
    }
  }
  void receive() {
    std::array<uint8_t, 2048> buf{};
    while (true) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      std::array<uint8_t, 4> ip{};
      std::memcpy(ip.data(), &from.sin_addr, 4);
      t->handleInput(realNow(), SocketAddress::v4(ip, ntohs(from.sin_port)), address,
                     std::span(buf.data(), static_cast<size_t>(n)));
      drain();
    }
  }
};

// From two new transports (certificates made beforehand, as an engine makes its own once) to
// both reporting connected: ICE checks and nomination, then the DTLS handshake.
void BM_IceDtlsHandshakeLoopback(benchmark::State& state) {
  const auto clientCert = DtlsCertificate::generate();
  const auto boxCert = DtlsCertificate::generate();
  for (auto _ : state) {
    UdpPeer client;
    UdpPeer box;
    TransportConfig boxConfig;
    boxConfig.ice.lite = true;
    client.t = std::move(*Transport::create(realNow(), {}, systemRandom(), clientCert));
    box.t = std::move(*Transport::create(realNow(), boxConfig, systemRandom(), boxCert));
    (void)client.t->addLocalCandidate(client.address);
    (void)box.t->addLocalCandidate(box.address);
    client.t->setRemoteCredentials(box.t->localCredentials());
    box.t->setRemoteCredentials(client.t->localCredentials());
    client.t->addRemoteCandidate(box.address, box.t->localCandidates()[0].priority);
    client.t->setRemoteFingerprint(box.t->localFingerprint());
    box.t->setRemoteFingerprint(client.t->localFingerprint());
    client.t->setDtlsRole(realNow(), DtlsRole::Server);
    box.t->setDtlsRole(realNow(), DtlsRole::Client);
    client.drain();
    box.drain();
    const Instant deadline = realNow() + 5'000'000'000;
    while (!(client.connected && box.connected) && realNow() < deadline) {
      const Instant next = std::min(client.timeout, box.timeout);
      pollfd fds[2] = {{client.fd, POLLIN, 0}, {box.fd, POLLIN, 0}};
      ::poll(fds, 2, static_cast<int>(std::clamp<Instant>((next - realNow()) / 1'000'000, 0, 10)));
      client.receive();
      box.receive();
      for (UdpPeer* p : {&client, &box}) {
        if (p->timeout <= realNow()) {
          p->t->handleTimeout(realNow());
          p->drain();
        }
      }
    }
    if (!(client.connected && box.connected)) state.SkipWithError("handshake did not complete");
  }
}
BENCHMARK(BM_IceDtlsHandshakeLoopback)->Unit(benchmark::kMillisecond);

}  // namespace
