#include "platform/net/socket_http_client.h"

#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "base/tls/pinned_tls.h"
#include "base/http_reply.h"
#include "base/unicode.h"

namespace platform::net {

namespace {

using Clock = std::chrono::steady_clock;

// A head longer than this is no box's reply.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// Chunk framing costs a few bytes per chunk; past twice the body bound plus this, the body cannot fit.
constexpr size_t kChunkFramingAllowance = 1024;

class Deadline {
 public:
  explicit Deadline(double seconds) {
    const double s = std::isfinite(seconds) ? std::clamp(seconds, 0.0, 86400.0) : 0.0;
    end_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }
  // Milliseconds left, at least 1 while any time is left; 0 once it has passed.
  int remainingMillis() const {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end_ - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<int64_t>((left + 999) / 1000, 86'400'000));
  }

 private:
  Clock::time_point end_;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Socket time-outs bound every blocking read and write (and the TLS handshake) by what is left.
bool armTimeouts(int fd, const Deadline& deadline) {
  const int ms = deadline.remainingMillis();
  if (ms <= 0) return false;
  const timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool connectOne(int fd, const addrinfo& ai, const Deadline& deadline) {
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    const int ms = deadline.remainingMillis();
    if (ms <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

// A name lookup that the deadline can end: the lookup runs on a thread of its own, and one that is
// given up on finishes there and frees its own result.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  addrinfo* list = nullptr;
  ~Lookup() {
    if (list) ::freeaddrinfo(list);
  }
};

std::shared_ptr<Lookup> resolve(const BaseURL& url, const Deadline& deadline) {
  auto lookup = std::make_shared<Lookup>();
  try {
    std::thread([lookup, host = url.host, port = std::to_string(url.port)] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_NUMERICSERV;
      addrinfo* list = nullptr;
      if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) list = nullptr;
      std::lock_guard g(lookup->mu);
      lookup->list = list;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had: as good as no answer
  }
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_for(lock, std::chrono::milliseconds(deadline.remainingMillis()), [&] { return lookup->done; })) {
    return nullptr;
  }
  return lookup;
}

// A connected, blocking TCP socket, or nothing. A connection that must leave by one interface (a
// cable) binds its socket to it before connecting.
Fd connectTcp(const BaseURL& url, const std::optional<std::string>& interface, const Deadline& deadline) {
  const auto lookup = resolve(url, deadline);
  if (!lookup) return Fd{};
  Fd connected;
  for (const addrinfo* ai = lookup->list; ai && connected.get() < 0; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (fd.get() < 0) continue;
    if (interface && ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, interface->c_str(),
                                  static_cast<socklen_t>(interface->size())) != 0) {
      continue;
    }
    if (!connectOne(fd.get(), *ai, deadline)) continue;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) continue;
    const int one = 1;
    (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    connected = std::move(fd);
  }
  return connected;
}

std::optional<tal::tls::Pin> pinOf(const std::optional<std::string>& hex) {
  // Pins travel in lower case; any other spelling never matches.
  if (!hex || hex->size() != 64) return std::nullopt;
  tal::tls::Pin pin{};
  for (size_t i = 0; i < pin.size(); ++i) {
    uint8_t v = 0;
    const char* p = hex->data() + 2 * i;
    if (!std::all_of(p, p + 2, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
      return std::nullopt;
    }
    std::from_chars(p, p + 2, v, 16);
    pin[i] = v;
  }
  return pin;
}

// Plain or TLS, read and written the same way.
class Connection {
 public:
  explicit Connection(Fd fd) : io_(std::move(fd)) {}
  explicit Connection(tal::tls::Stream stream) : io_(std::move(stream)) {}

  int fd() const {
    if (const auto* s = std::get_if<tal::tls::Stream>(&io_)) return s->fd();
    return std::get<Fd>(io_).get();
  }

  bool writeAll(std::string_view data, const Deadline& deadline) {
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    size_t left = data.size();
    while (left > 0) {
      if (!armTimeouts(fd(), deadline)) return false;
      size_t n = 0;
      if (auto* s = std::get_if<tal::tls::Stream>(&io_)) {
        const auto r = s->write({p, left});
        if (r.status != tal::tls::IoStatus::Ok) return false;
        n = r.bytes;
      } else {
        const ssize_t w = ::send(fd(), p, left, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        n = static_cast<size_t>(w);
      }
      p += n;
      left -= n;
    }
    return true;
  }

  enum class Read { data, end, failed };
  // Appends what arrives; `end` when the server closed the connection.
  Read readSome(std::vector<uint8_t>& out, const Deadline& deadline) {
    std::array<uint8_t, 16384> buf;
    for (;;) {
      if (!armTimeouts(fd(), deadline)) return Read::failed;
      size_t n = 0;
      if (auto* s = std::get_if<tal::tls::Stream>(&io_)) {
        const auto r = s->read(buf);
        if (r.status == tal::tls::IoStatus::Closed || r.status == tal::tls::IoStatus::Eof) return Read::end;
        if (r.status != tal::tls::IoStatus::Ok) return Read::failed;
        n = r.bytes;
      } else {
        const ssize_t got = ::recv(fd(), buf.data(), buf.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) return Read::end;
        if (got < 0) return Read::failed;
        n = static_cast<size_t>(got);
      }
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      return Read::data;
    }
  }

 private:
  std::variant<Fd, tal::tls::Stream> io_;
};

std::string requestText(const HttpRequest& req, const BaseURL& url, const std::string& target) {
  std::string out = req.method + " " + target + " HTTP/1.1\r\nHost: " + url.authority + "\r\n";
  for (const auto& [name, value] : req.headers) out += name + ": " + value + "\r\n";
  if (!req.body.empty() || req.method == "POST") out += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += req.body;
  return out;
}

bool safeToken(std::string_view s, bool allowSpace) {
  return std::none_of(s.begin(), s.end(), [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F || (!allowSpace && u == ' ');
  });
}

HttpAnswer answerOf(tal::base::HTTPReply reply, size_t limit) {
  HttpAnswer a{reply.status, std::move(reply.headers), std::move(reply.body), false};
  if (a.body.size() > limit) {
    a.body.clear();
    a.overflowed = true;
  }
  return a;
}

// Reads until the reply is whole, the server closes, the bound is passed or the deadline ends it.
HttpResult readReply(Connection& conn, size_t limit, const Deadline& deadline) {
  using tal::base::parseHTTPHead;
  using tal::base::parseHTTPReply;
  std::vector<uint8_t> raw;
  std::optional<tal::base::HTTPHead> head;
  bool framed = false;  // content length or chunks tell where the body ends
  size_t cap = limit;
  for (;;) {
    const auto got = conn.readSome(raw, deadline);
    if (got == Connection::Read::failed) return std::unexpected(HttpFailure::unreachable);
    if (got == Connection::Read::end) break;
    if (!head) {
      head = parseHTTPHead(raw);
      if (!head) {
        const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
        if (text.find("\r\n\r\n") != std::string_view::npos || raw.size() > kMaxHeadBytes) {
          return std::unexpected(HttpFailure::unreachable);
        }
        continue;
      }
      const auto te = head->headers.find("transfer-encoding");
      const bool chunked =
          te != head->headers.end() && tal::base::lowercased(te->second).find("chunked") != std::string::npos;
      framed = chunked || head->headers.contains("content-length");
      if (chunked) cap = 2 * limit + kChunkFramingAllowance;
    }
    if (framed) {
      if (auto reply = parseHTTPReply(raw)) return answerOf(std::move(*reply), limit);
    }
    if (raw.size() - head->bodyOffset > cap) {
      return HttpAnswer{head->status, std::move(head->headers), {}, true};
    }
  }
  auto reply = parseHTTPReply(raw);
  if (!reply) return std::unexpected(HttpFailure::unreachable);
  return answerOf(std::move(*reply), limit);
}

// Everything the server sends until it closes; past the bound, or without the close by the
// deadline, there is no answer.
HttpResult readRawReply(Connection& conn, size_t limit, const Deadline& deadline) {
  std::vector<uint8_t> raw;
  for (;;) {
    const auto got = conn.readSome(raw, deadline);
    if (got == Connection::Read::failed || raw.size() > limit) return std::unexpected(HttpFailure::unreachable);
    if (got == Connection::Read::end) return HttpAnswer{0, {}, std::move(raw), false};
  }
}

}  // namespace

HttpResult SocketHttpClient::exchange(const HttpRequest& req) {
  const Deadline deadline(req.timeoutSeconds);
  const auto url = splitBaseURL(req.baseURL);
  const std::string target = url ? url->prefix + req.path : std::string();
  if (!url || !target.starts_with('/') || !safeToken(target, false) || !safeToken(req.method, false)) {
    return std::unexpected(HttpFailure::badURL);
  }
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || !safeToken(name, false) || name.find(':') != std::string::npos || !safeToken(value, true)) {
      return std::unexpected(HttpFailure::badURL);
    }
  }
  if (req.bindInterface && (req.bindInterface->empty() || req.bindInterface->size() >= IFNAMSIZ ||
                            req.bindInterface->find('\0') != std::string::npos)) {
    return std::unexpected(HttpFailure::badURL);
  }
  Fd fd = connectTcp(*url, req.bindInterface, deadline);
  if (fd.get() < 0) return std::unexpected(HttpFailure::unreachable);

  std::optional<Connection> conn;
  if (url->https) {
    // The pin is the whole trust decision: without one no server is good enough.
    const auto pin = pinOf(req.certSHA256);
    if (!pin) return std::unexpected(HttpFailure::untrusted);
    const auto name =
        tal::tls::server_name(url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host);
    if (!name || !armTimeouts(fd.get(), deadline)) return std::unexpected(HttpFailure::unreachable);
    auto stream = tal::tls::handshake(fd.release(), *name, *pin);
    if (!stream) {
      return std::unexpected(stream.error().failure == tal::tls::HandshakeFailure::PinMismatch
                                 ? HttpFailure::untrusted
                                 : HttpFailure::unreachable);
    }
    conn.emplace(std::move(*stream));
  } else {
    conn.emplace(std::move(fd));
  }
  if (!conn->writeAll(requestText(req, *url, target), deadline)) return std::unexpected(HttpFailure::unreachable);
  if (req.rawReply) return readRawReply(*conn, req.bodyLimit, deadline);
  return readReply(*conn, req.bodyLimit, deadline);
}

}  // namespace platform::net
