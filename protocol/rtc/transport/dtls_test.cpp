#include "protocol/rtc/transport/dtls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>

namespace talpontiq::rtc {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kS = 1'000'000'000;

struct Side {
  explicit Side(DtlsConfig config = {}) : cert(DtlsCertificate::generate()), dtls(cert, config) {}
  std::shared_ptr<const DtlsCertificate> cert;
  DtlsEndpoint dtls;
  std::vector<DtlsEvent> events;
  int sent = 0;

  void collect() {
    while (auto e = dtls.pollEvent()) events.push_back(std::move(*e));
  }
  template <typename T>
  const T* find() const {
    for (const auto& e : events)
      if (auto* p = std::get_if<T>(&e)) return p;
    return nullptr;
  }
};

// Carries datagrams between two endpoints on virtual time; `drop` decides per datagram
// (direction 0: client to server) whether it is lost.
struct Link {
  Side& client;
  Side& server;
  std::function<bool(int direction, const std::vector<uint8_t>& datagram)> drop = [](int, const auto&) {
    return false;
  };
  Instant now = 1000 * kS;

  void run(Instant until) {
    while (true) {
      bool moved = true;
      while (moved) {
        moved = false;
        while (auto d = client.dtls.pollTransmit()) {
          moved = true;
          ++client.sent;
          if (!drop(0, *d)) server.dtls.handleDatagram(now, *d);
        }
        while (auto d = server.dtls.pollTransmit()) {
          moved = true;
          ++server.sent;
          if (!drop(1, *d)) client.dtls.handleDatagram(now, *d);
        }
      }
      client.collect();
      server.collect();
      std::optional<Instant> next;
      for (Side* s : {&client, &server})
        if (auto t = s->dtls.nextTimeout(); t && (!next || *t < *next)) next = t;
      if (!next || *next > until) break;
      now = std::max(now, *next);
      client.dtls.handleTimeout(now);
      server.dtls.handleTimeout(now);
    }
    now = until;
  }
};

void pin(Side& a, Side& b) {
  a.dtls.setRemoteFingerprint(b.cert->fingerprint());
  b.dtls.setRemoteFingerprint(a.cert->fingerprint());
}

TEST(Dtls, CertificateFingerprintIsSha256OfThirtyTwoBytes) {
  auto cert = DtlsCertificate::generate();
  ASSERT_TRUE(cert);
  EXPECT_EQ(cert->fingerprint().algorithm, "sha-256");
  EXPECT_EQ(cert->fingerprint().bytes.size(), 32u);
  const auto hex = cert->fingerprint().toHex();
  EXPECT_EQ(hex.size(), 32u * 3 - 1);
  EXPECT_EQ(Fingerprint::parse("SHA-256", hex), cert->fingerprint());
  EXPECT_FALSE(Fingerprint::parse("sha-256", "AB:C"));
  EXPECT_FALSE(Fingerprint::parse("sha-256", "AB::CD"));
  EXPECT_FALSE(Fingerprint::parse("sha-256", "AB:CD:"));
  EXPECT_NE(DtlsCertificate::generate()->fingerprint(), cert->fingerprint());
}

TEST(Dtls, HandshakeExportsMatchingKeysAndCarriesData) {
  struct Case {
    bool clientGcm;
    bool serverGcm;
    SrtpProfile expected;
  };
  for (const Case c : {Case{true, true, SrtpProfile::AeadAes128Gcm}, Case{true, false, SrtpProfile::Aes128CmSha1_80},
                       Case{false, true, SrtpProfile::Aes128CmSha1_80}}) {
    DtlsConfig cc;
    cc.offerGcm = c.clientGcm;
    DtlsConfig sc;
    sc.offerGcm = c.serverGcm;
    Side client(cc);
    Side server(sc);
    pin(client, server);
    Link link{client, server};
    ASSERT_TRUE(server.dtls.start(link.now, DtlsRole::Server));
    ASSERT_TRUE(client.dtls.start(link.now, DtlsRole::Client));
    link.run(link.now + 5 * kS);
    ASSERT_EQ(client.dtls.state(), DtlsState::Connected);
    ASSERT_EQ(server.dtls.state(), DtlsState::Connected);
    ASSERT_TRUE(client.find<dtls_event::Connected>());
    ASSERT_TRUE(server.find<dtls_event::Connected>());
    auto ck = client.dtls.srtpKeys();
    auto sk = server.dtls.srtpKeys();
    ASSERT_TRUE(ck && sk);
    EXPECT_EQ(ck->profile, c.expected);
    EXPECT_EQ(sk->profile, c.expected);
    EXPECT_EQ(ck->local, sk->remote);
    EXPECT_EQ(ck->remote, sk->local);
    EXPECT_NE(ck->local, ck->remote);
    EXPECT_EQ(ck->local.size(), c.expected == SrtpProfile::AeadAes128Gcm ? 28u : 30u);
    EXPECT_EQ(client.dtls.remoteFingerprint(), server.cert->fingerprint());

    const std::vector<uint8_t> hello(1000, 0x42);
    ASSERT_TRUE(client.dtls.send(hello));
    ASSERT_TRUE(server.dtls.send(std::vector<uint8_t>{1, 2, 3}));
    link.run(link.now + kMs);
    auto* got = server.find<dtls_event::Data>();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, hello);
    ASSERT_TRUE(client.find<dtls_event::Data>());
    EXPECT_EQ(client.find<dtls_event::Data>()->bytes, (std::vector<uint8_t>{1, 2, 3}));

    client.dtls.close();
    link.run(link.now + kMs);
    EXPECT_TRUE(server.find<dtls_event::Closed>());
    EXPECT_EQ(server.dtls.state(), DtlsState::Closed);
  }
}

TEST(Dtls, WrongExpectedFingerprintFailsWithTheMismatchAndKeepsTheRemoteOne) {
  for (DtlsRole wrongSide : {DtlsRole::Client, DtlsRole::Server}) {
    Side client;
    Side server;
    pin(client, server);
    Fingerprint wrong = (wrongSide == DtlsRole::Client ? server : client).cert->fingerprint();
    wrong.bytes[0] ^= 0xff;
    (wrongSide == DtlsRole::Client ? client : server).dtls.setRemoteFingerprint(wrong);
    Link link{client, server};
    ASSERT_TRUE(server.dtls.start(link.now, DtlsRole::Server));
    ASSERT_TRUE(client.dtls.start(link.now, DtlsRole::Client));
    link.run(link.now + 60 * kS);
    Side& checker = wrongSide == DtlsRole::Client ? client : server;
    Side& other = wrongSide == DtlsRole::Client ? server : client;
    auto* failed = checker.find<dtls_event::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error.kind, DtlsErrorKind::FingerprintMismatch) << describe(failed->error);
    EXPECT_EQ(checker.dtls.state(), DtlsState::Failed);
    EXPECT_EQ(checker.dtls.remoteFingerprint(), other.cert->fingerprint());
    EXPECT_FALSE(checker.dtls.srtpKeys());
    EXPECT_NE(other.dtls.state(), DtlsState::Connected);
  }
}

TEST(Dtls, RetransmitsLostFlightsOnTheCallersClock) {
  // OpenSSL hands over each flight as one datagram: the client sends its hello (#0) and its
  // final flight (#1), the server its first flight (#0) and its final flight (#1). Each case
  // loses chosen transmissions, counted per direction, retransmissions included.
  auto lose = [](int direction, std::set<int> indices) {
    auto count = std::make_shared<std::array<int, 2>>();
    return [=](int dir, const std::vector<uint8_t>&) { return dir == direction && indices.contains((*count)[dir]++); };
  };
  auto rng = std::make_shared<std::mt19937>(11);
  struct Case {
    const char* name;
    std::function<bool(int, const std::vector<uint8_t>&)> drop;
  };
  const Case cases[] = {
      {"client hello lost twice", lose(0, {0, 1})},
      {"server first flight lost twice", lose(1, {0, 1})},
      {"client final flight lost twice", lose(0, {1, 2})},
      {"server final flight lost three times", lose(1, {1, 2, 3})},
      {"40% random loss", [rng](int, const auto&) { return std::uniform_real_distribution<>(0, 1)(*rng) < 0.4; }},
  };
  for (const auto& c : cases) {
    Side client;
    Side server;
    pin(client, server);
    Link link{client, server, c.drop};
    const Instant start = link.now;
    ASSERT_TRUE(server.dtls.start(link.now, DtlsRole::Server));
    ASSERT_TRUE(client.dtls.start(link.now, DtlsRole::Client));
    link.run(start + 30 * kS);
    EXPECT_EQ(client.dtls.state(), DtlsState::Connected) << c.name;
    EXPECT_EQ(server.dtls.state(), DtlsState::Connected) << c.name;
  }
}

// How a lost flight is sent again depends on whether the caller's instants follow the real
// clock: with them, OpenSSL's own timer (on the same schedule) has expired and it retransmits
// with a fresh record number; ahead of the real clock, the flight goes out again as it was.
TEST(Dtls, RetransmitsThroughOpenSslOnTheRealClockAndByResendingAheadOfIt) {
  auto recordSequence = [](const std::vector<uint8_t>& d) {
    return std::vector<uint8_t>(d.begin() + 5, d.begin() + 11);
  };
  auto realNow = [] { return std::chrono::steady_clock::now().time_since_epoch().count(); };
  DtlsConfig config;
  config.timings.initialRto = 300 * kMs;  // well above how late a loaded machine may start the timer

  // A long first timeout keeps OpenSSL's real-clock timer far from expiring during the test.
  DtlsConfig slow;
  slow.timings.initialRto = 5 * kS;
  Side virtualSide(slow);
  ASSERT_TRUE(virtualSide.dtls.start(1000 * kS, DtlsRole::Client));
  const auto first = *virtualSide.dtls.pollTransmit();
  virtualSide.dtls.handleTimeout(1005 * kS);
  const auto again = virtualSide.dtls.pollTransmit();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, first);

  Side realSide(config);
  ASSERT_TRUE(realSide.dtls.start(realNow(), DtlsRole::Client));
  const auto hello = *realSide.dtls.pollTransmit();
  std::optional<std::vector<uint8_t>> retransmitted;
  for (int i = 0; i < 3 && !retransmitted; ++i) {
    const Instant due = *realSide.dtls.nextTimeout();
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due)));
    realSide.dtls.handleTimeout(realNow());
    retransmitted = realSide.dtls.pollTransmit();
  }
  ASSERT_TRUE(retransmitted);
  EXPECT_NE(recordSequence(*retransmitted), recordSequence(hello));
  EXPECT_EQ(retransmitted->size(), hello.size());
}

TEST(Dtls, GivesUpWhenThePeerNeverAnswers) {
  Side client;
  Side server;
  pin(client, server);
  Link link{client, server, [](int dir, const auto&) { return dir == 0; }};
  const Instant start = link.now;
  ASSERT_TRUE(client.dtls.start(link.now, DtlsRole::Client));
  ASSERT_TRUE(server.dtls.start(link.now, DtlsRole::Server));
  link.run(start + 120 * kS);
  auto* failed = client.find<dtls_event::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error.kind, DtlsErrorKind::HandshakeTimeout);
  EXPECT_EQ(client.sent, 8);  // the hello and seven retransmissions
  EXPECT_EQ(client.dtls.nextTimeout(), std::nullopt);
}

TEST(Dtls, GarbageIsDroppedWithoutHarm) {
  Side client;
  Side server;
  pin(client, server);
  Link link{client, server};
  ASSERT_TRUE(server.dtls.start(link.now, DtlsRole::Server));
  ASSERT_TRUE(client.dtls.start(link.now, DtlsRole::Client));
  std::vector<uint8_t> junk(300);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 7);
  junk[0] = 22;
  junk[1] = 0xfe;
  junk[2] = 0xfd;
  server.dtls.handleDatagram(link.now, junk);
  server.dtls.handleDatagram(link.now, std::vector<uint8_t>(5, 23));
  link.run(link.now + 5 * kS);
  ASSERT_EQ(client.dtls.state(), DtlsState::Connected);
  ASSERT_EQ(server.dtls.state(), DtlsState::Connected);
  junk[0] = 23;  // application data with no valid record protection
  server.dtls.handleDatagram(link.now, junk);
  server.collect();
  EXPECT_EQ(server.dtls.state(), DtlsState::Connected);
  EXPECT_FALSE(server.find<dtls_event::Data>());
}

TEST(Dtls, SendingBeforeTheHandshakeIsRefused) {
  Side client;
  EXPECT_EQ(client.dtls.send(std::vector<uint8_t>{1}).error().kind, DtlsErrorKind::NotStarted);
  ASSERT_TRUE(client.dtls.start(0, DtlsRole::Client));
  EXPECT_EQ(client.dtls.send(std::vector<uint8_t>{1}).error().kind, DtlsErrorKind::NotConnected);
}

}  // namespace
}  // namespace talpontiq::rtc
