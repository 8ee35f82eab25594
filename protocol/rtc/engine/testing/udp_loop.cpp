#include "protocol/rtc/engine/testing/udp_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace talpontiq::rtc::testing {

Instant monotonicNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

UdpEnd::UdpEnd() {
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
  end.address = SocketAddress::v4({127, 0, 0, 1}, ntohs(a.sin_port));
}

UdpEnd::~UdpEnd() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpEnd::drain() {
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto out = end.rtc->pollOutput();
    if (!out) {
      end.errors.push_back(out.error());
      continue;
    }
    if (auto* t = std::get_if<RtcTransmit>(&*out)) {
      const auto& d = t->datagram;
      if (d.destination.family() != SocketAddress::Family::V4) continue;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      std::memcpy(&to.sin_addr, d.destination.ip(), 4);
      to.sin_port = htons(d.destination.port());
      // A full socket buffer loses the datagram, as the network would.
      (void)::sendto(fd_, d.contents.data(), d.contents.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else if (auto* ev = std::get_if<RtcEvent>(&*out)) {
      end.events.push_back(std::move(*ev));
    } else {
      end.timeout = std::get<RtcTimeout>(*out).at;
      return;
    }
  }
}

void UdpEnd::receive(Instant now) {
  std::array<uint8_t, 4096> buf;
  while (true) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &from.sin_addr, 4);
    const auto source = SocketAddress::v4(ip, ntohs(from.sin_port));
    auto input = Rtc::parseInput(source, end.address, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    // Like its owner, the loop stops feeding an engine that closed or failed.
    if (input && end.rtc->isAlive() && end.rtc->accepts(*input)) {
      if (auto r = end.rtc->handleInput(now, *input); !r) end.errors.push_back(r.error());
    }
  }
}

bool runUdp(const std::vector<UdpEnd*>& ends, const std::function<bool()>& done, int64_t within,
            const std::function<void()>& tick) {
  const Instant until = monotonicNow() + within;
  for (auto* e : ends) e->drain();
  while (!done()) {
    Instant now = monotonicNow();
    if (now >= until) return false;
    Instant next = until;
    for (auto* e : ends)
      if (e->end.rtc->isAlive()) next = std::min(next, e->end.timeout);
    std::vector<pollfd> fds;
    for (auto* e : ends) fds.push_back(pollfd{e->fd(), POLLIN, 0});
    const int64_t waitMs = std::clamp<int64_t>((next - now + 999'999) / 1'000'000, 0, 50);
    ::poll(fds.data(), fds.size(), static_cast<int>(waitMs));
    now = monotonicNow();
    for (size_t i = 0; i < ends.size(); ++i) {
      if (fds[i].revents & POLLIN) ends[i]->receive(now);
      if (ends[i]->end.timeout <= now && ends[i]->end.rtc->isAlive()) {
        if (auto r = ends[i]->end.rtc->handleTimeout(now); !r) ends[i]->end.errors.push_back(r.error());
      }
      ends[i]->drain();
    }
    tick();
  }
  return true;
}

}  // namespace talpontiq::rtc::testing
