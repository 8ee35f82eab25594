#include "protocol/client/session/start.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "protocol/client/detail/socket.h"
#include "protocol/client/http.h"

namespace talpontiq::client::session {

namespace {

// The same IP with another port; IPv6 flow information and scope identifier are 0.
sockaddr_storage with_port(const sockaddr_storage& in, uint16_t port, socklen_t* len) {
  sockaddr_storage ss = detail::to_sockaddr(detail::from_sockaddr(in), len);
  if (ss.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
  }
  return ss;
}

}  // namespace

std::expected<int, int> bind_toward(const rtc::SocketAddress& box) {
  const int family = box.family() == rtc::SocketAddress::Family::V6 ? AF_INET6 : AF_INET;
  const auto fail = [](int fd) {
    const int e = errno;
    if (fd >= 0) ::close(fd);
    return std::unexpected(e);
  };
  socklen_t len = 0;

  // Connecting a UDP socket sends nothing; it only makes the system pick the route's local address.
  const int probe = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return fail(-1);
  sockaddr_storage any{};
  any.ss_family = static_cast<sa_family_t>(family);
  sockaddr_storage ss = with_port(any, 0, &len);
  if (::bind(probe, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(probe);
  ss = with_port(detail::to_sockaddr(box, &len), 9, &len);
  if (::connect(probe, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(probe);
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(probe, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return fail(probe);
  ::close(probe);

  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(-1);
  ss = with_port(local, 0, &len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(fd);
  if (!detail::set_timeout(fd, SO_RCVTIMEO, std::chrono::milliseconds(5))) return fail(fd);
  return fd;
}

std::expected<ws::WebSocket, Error> open_signaling(const Url& url, const rtc::SocketAddress& box, std::string_view host,
                                                   const std::optional<tls::CertPin>& pin,
                                                   const tls::Timeouts& timeouts, const Diag& diag) {
  const std::string scheme = url.scheme();
  std::optional<BoxStream> stream;
  std::string ws_scheme;
  if (scheme == "http") {
    auto fd = detail::connect_tcp(box, timeouts.connect, timeouts.read, timeouts.write);
    if (!fd) return std::unexpected(Error::network_errno(fd.error()));
    stream.emplace(BoxStream::plain(*fd));
    ws_scheme = "ws";
  } else if (scheme == "https") {
    if (!pin) return std::unexpected(Error::box_url(std::string(http::kNeedsPin)));
    auto tls = tls::connect(box, host, *pin, timeouts, diag);
    if (!tls) return std::unexpected(tls.error());
    stream.emplace(BoxStream::tls(std::move(*tls)));
    ws_scheme = "wss";
  } else {
    return std::unexpected(Error::box_url("unsupported scheme " + scheme));
  }

  Url ws_url = url;
  if (!ws_url.set_scheme(ws_scheme)) return std::unexpected(Error::box_url("cannot make a WebSocket URL"));
  if (!ws_url.set_path("/pontiq")) return std::unexpected(Error::box_url("cannot make a WebSocket URL"));

  const int fd = stream->fd();
  auto socket = ws::WebSocket::handshake(std::move(*stream), ws_url);
  if (!socket) return std::unexpected(Error::signaling(socket.error()));
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(Error::network_errno(errno));
  return std::move(*socket);
}

}  // namespace talpontiq::client::session
