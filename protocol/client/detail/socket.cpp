#include "protocol/client/detail/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talpontiq::client::detail {

sockaddr_storage to_sockaddr(const rtc::SocketAddress& a, socklen_t* len) {
  sockaddr_storage ss{};
  if (a.family() == rtc::SocketAddress::Family::V4) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port());
    std::memcpy(&s4->sin_addr, a.ip(), 4);
    *len = sizeof(sockaddr_in);
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port());
    std::memcpy(&s6->sin6_addr, a.ip(), 16);
    *len = sizeof(sockaddr_in6);
  }
  return ss;
}

rtc::SocketAddress from_sockaddr(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&s);
    std::array<uint8_t, 16> ip{};
    std::memcpy(ip.data(), &s6->sin6_addr, 16);
    return rtc::SocketAddress::v6(ip, ntohs(s6->sin6_port));
  }
  const auto* s4 = reinterpret_cast<const sockaddr_in*>(&s);
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &s4->sin_addr, 4);
  return rtc::SocketAddress::v4(ip, ntohs(s4->sin_port));
}

bool set_timeout(int fd, int option, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // zero would mean "never time out"
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

std::expected<int, int> connect_tcp(const rtc::SocketAddress& address, std::chrono::milliseconds connect_timeout,
                                    std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout) {
  socklen_t len = 0;
  const sockaddr_storage ss = to_sockaddr(address, &len);
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(errno);
  const auto fail = [fd](int e) {
    ::close(fd);
    return std::unexpected(e);
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return fail(errno);
    pollfd p{fd, POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(connect_timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(errno);
    if (n == 0) return fail(ETIMEDOUT);
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) return fail(errno);
    if (err != 0) return fail(err);
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  const int one = 1;
  if (!set_timeout(fd, SO_RCVTIMEO, read_timeout) || !set_timeout(fd, SO_SNDTIMEO, write_timeout) ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return fail(errno);
  }
  return fd;
}

}  // namespace talpontiq::client::detail
