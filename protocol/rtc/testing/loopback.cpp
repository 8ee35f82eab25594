#include "protocol/rtc/testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>

namespace talpontiq::rtc::testing {

Instant monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

LoopbackSocket::LoopbackSocket() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // A 1080p keyframe is a burst of a hundred datagrams; the default buffer holds fewer when the
  // loop is slow (sanitizers, a loaded machine). Forcing needs privileges; the plain call is capped.
  const int bytes = 8 << 20;
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    const int force = opt == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    if (::setsockopt(fd_, SOL_SOCKET, force, &bytes, sizeof bytes) != 0)
      (void)::setsockopt(fd_, SOL_SOCKET, opt, &bytes, sizeof bytes);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  address_ = SocketAddress::v4({127, 0, 0, 1}, ntohs(a.sin_port));
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void LoopbackSocket::sendTo(const SocketAddress& to, std::span<const uint8_t> bytes) const {
  if (to.family() != SocketAddress::Family::V4) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::memcpy(&sa.sin_addr, to.ip(), 4);
  sa.sin_port = htons(to.port());
  (void)::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
}

void LoopbackSocket::receiveAll(
    const std::function<void(const SocketAddress&, std::span<const uint8_t>)>& handle) const {
  std::array<uint8_t, 4096> buf;
  while (true) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &from.sin_addr, 4);
    handle(SocketAddress::v4(ip, ntohs(from.sin_port)), std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  }
}

void TransportEnd::drain() {
  while (true) {
    auto out = t->pollOutput();
    if (auto* d = std::get_if<Datagram>(&out)) {
      socket.sendTo(d->destination, d->contents);
    } else if (auto* e = std::get_if<TransportEvent>(&out)) {
      events.push_back(std::move(*e));
    } else {
      timeout = std::get<TransportTimeout>(out).at;
      return;
    }
  }
}

void TransportEnd::receive() {
  socket.receiveAll([&](const SocketAddress& from, std::span<const uint8_t> bytes) {
    t->handleInput(monotonicNow(), from, socket.address(), bytes);
    drain();
  });
}

void wireTransports(TransportEnd& client, TransportEnd& box, std::shared_ptr<const DtlsCertificate> clientCertificate,
                    std::shared_ptr<const DtlsCertificate> boxCertificate) {
  TransportConfig boxConfig;
  boxConfig.ice.lite = true;
  client.t = std::move(*Transport::create(monotonicNow(), {}, systemRandom(), std::move(clientCertificate)));
  box.t = std::move(*Transport::create(monotonicNow(), boxConfig, systemRandom(), std::move(boxCertificate)));
  (void)client.t->addLocalCandidate(client.socket.address());
  (void)box.t->addLocalCandidate(box.socket.address());
  client.t->setRemoteCredentials(box.t->localCredentials());
  box.t->setRemoteCredentials(client.t->localCredentials());
  client.t->addRemoteCandidate(box.socket.address(), box.t->localCandidates()[0].priority);
  client.t->setRemoteFingerprint(box.t->localFingerprint());
  box.t->setRemoteFingerprint(client.t->localFingerprint());
  client.t->setDtlsRole(monotonicNow(), DtlsRole::Server);
  box.t->setDtlsRole(monotonicNow(), DtlsRole::Client);
  client.drain();
  box.drain();
}

bool runTransports(TransportEnd& client, TransportEnd& box, const std::function<bool()>& done, int64_t within,
                   const std::function<void()>& tick) {
  const Instant deadline = monotonicNow() + within;
  while (!done()) {
    if (monotonicNow() >= deadline) return false;
    const Instant next = std::min({client.timeout, box.timeout, deadline});
    const int waitMs = static_cast<int>(std::clamp<Instant>((next - monotonicNow()) / 1'000'000, 0, 10));
    pollfd fds[2] = {{client.socket.fd(), POLLIN, 0}, {box.socket.fd(), POLLIN, 0}};
    ::poll(fds, 2, waitMs);
    client.receive();
    box.receive();
    for (TransportEnd* e : {&client, &box}) {
      if (e->timeout <= monotonicNow()) {
        e->t->handleTimeout(monotonicNow());
        e->drain();
      }
    }
    tick();
  }
  return true;
}

}  // namespace talpontiq::rtc::testing
