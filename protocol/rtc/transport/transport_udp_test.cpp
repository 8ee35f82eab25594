// Two transports over real UDP sockets on the loopback interface, on the real clock.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "protocol/rtc/transport/transport.h"

namespace talpontiq::rtc {
namespace {

Instant realNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct UdpEndpoint {
  int fd = -1;
  SocketAddress address;
  std::unique_ptr<Transport> t;
  std::vector<TransportEvent> events;
  Instant timeout = 0;

  UdpEndpoint() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    address = SocketAddress::v4({127, 0, 0, 1}, ntohs(sa.sin_port));
  }
  ~UdpEndpoint() {
    if (fd >= 0) ::close(fd);
  }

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
        events.push_back(std::move(*e));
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

  template <typename T>
  size_t count() const {
    size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
  }
};

TEST(TransportUdp, ConnectsAndExchangesSrtpOverLoopback) {
  UdpEndpoint client;
  UdpEndpoint box;
  TransportConfig boxConfig;
  boxConfig.ice.lite = true;
  client.t = std::move(*Transport::create(realNow(), {}));
  box.t = std::move(*Transport::create(realNow(), boxConfig));
  ASSERT_TRUE(client.t->addLocalCandidate(client.address));
  ASSERT_TRUE(box.t->addLocalCandidate(box.address));
  client.t->setRemoteCredentials(box.t->localCredentials());
  box.t->setRemoteCredentials(client.t->localCredentials());
  client.t->addRemoteCandidate(box.address, box.t->localCandidates()[0].priority);
  client.t->setRemoteFingerprint(box.t->localFingerprint());
  box.t->setRemoteFingerprint(client.t->localFingerprint());
  client.t->setDtlsRole(realNow(), DtlsRole::Server);
  box.t->setDtlsRole(realNow(), DtlsRole::Client);
  client.drain();
  box.drain();

  const Instant deadline = realNow() + 10'000'000'000;
  int sent = 0;
  while (realNow() < deadline &&
         (client.count<transport_event::Rtp>() < 50 || box.count<transport_event::Rtp>() < 50)) {
    const Instant next = std::min(client.timeout, box.timeout);
    const int waitMs = static_cast<int>(std::clamp<Instant>((next - realNow()) / 1'000'000, 0, 20));
    pollfd fds[2] = {{client.fd, POLLIN, 0}, {box.fd, POLLIN, 0}};
    ::poll(fds, 2, waitMs);
    client.receive();
    box.receive();
    for (UdpEndpoint* e : {&client, &box}) {
      if (e->timeout <= realNow()) {
        e->t->handleTimeout(realNow());
        e->drain();
      }
    }
    if (client.t->isConnected() && box.t->isConnected() && sent < 60) {
      std::vector<uint8_t> rtp = {0x80, 111, 0, static_cast<uint8_t>(sent), 0, 0, 0, 0, 0, 0, 0, 9};
      rtp.resize(300, 7);
      ASSERT_TRUE(client.t->sendRtp(rtp));
      rtp[11] = 10;
      ASSERT_TRUE(box.t->sendRtp(rtp));
      ++sent;
      client.drain();
      box.drain();
    }
  }
  EXPECT_EQ(client.count<transport_event::Connected>(), 1u);
  EXPECT_EQ(box.count<transport_event::Connected>(), 1u);
  EXPECT_GE(client.count<transport_event::Rtp>(), 50u);
  EXPECT_GE(box.count<transport_event::Rtp>(), 50u);
}

}  // namespace
}  // namespace talpontiq::rtc
