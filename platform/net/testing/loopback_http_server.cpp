#include "platform/net/testing/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace platform::net::testing {

namespace {

// A request that has begun but stops coming (no length, a client gone quiet) is taken as it stands
// after this long; a connection that has sent nothing waits for as long as the client keeps it.
constexpr int kRequestGapMs = 5000;

SSL_CTX* serverContext(const tal::tls::testing::SelfSigned& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
  BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, k);
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  return ctx;
}

// The request head and, when it names a length, its body.
bool requestComplete(const std::string& r) {
  const size_t end = r.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  size_t length = 0;
  const size_t cl = r.find("Content-Length: ");
  if (cl != std::string::npos && cl < end) {
    const char* p = r.data() + cl + 16;
    std::from_chars(p, r.data() + end, length);
  }
  return r.size() >= end + 4 + length;
}

// One accepted connection, plain or TLS, on a non-blocking socket: every wait also ends when the
// server stops.
class Link {
 public:
  Link(int fd, int stopFd, SSL_CTX* ctx) : fd_(fd), stopFd_(stopFd) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    if (ctx) {
      ssl_ = SSL_new(ctx);
      SSL_set_fd(ssl_, fd_);
    }
  }
  ~Link() {
    if (ssl_) SSL_free(ssl_);
    ::close(fd_);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // False for a client that turned the certificate away or went.
  bool handshake() {
    for (;;) {
      const int rc = SSL_accept(ssl_);
      if (rc == 1) return true;
      if (!waitAfter(rc, -1)) return false;
    }
  }
  // Some bytes into `buf`; 0 when the client has gone, the server stops or `timeoutMs` passed.
  int read(char* buf, int size, int timeoutMs) {
    for (;;) {
      if (!ssl_) {
        const ssize_t n = ::recv(fd_, buf, static_cast<size_t>(size), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EAGAIN && errno != EINTR) return 0;
        if (!wait(POLLIN, timeoutMs)) return 0;
        continue;
      }
      const int n = SSL_read(ssl_, buf, size);
      if (n > 0) return n;
      if (!waitAfter(n, timeoutMs)) return 0;
    }
  }
  bool write(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      if (!ssl_) {
        const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
          off += static_cast<size_t>(n);
        } else if ((n < 0 && errno != EAGAIN && errno != EINTR) || !wait(POLLOUT, -1)) {
          return false;
        }
        continue;
      }
      const int n = SSL_write(ssl_, bytes.data() + off, static_cast<int>(bytes.size() - off));
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (!waitAfter(n, -1)) {
        return false;
      }
    }
    return true;
  }
  void shutdown() {
    if (ssl_) SSL_shutdown(ssl_);
  }
  // Drops whatever comes until the client goes or the server stops.
  void hold() {
    char sink[256];
    while (wait(POLLIN, -1)) {
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }

 private:
  // Readable or writable as asked; false when the server stops, on an error or after `timeoutMs`.
  bool wait(short events, int timeoutMs) {
    pollfd p[2] = {{fd_, events, 0}, {stopFd_, POLLIN, 0}};
    const int rc = ::poll(p, 2, timeoutMs);
    if (rc < 0 && errno == EINTR) return true;
    return rc > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (events | POLLHUP | POLLERR));
  }
  // What a TLS call that returned `rc` asks to wait for, waited for.
  bool waitAfter(int rc, int timeoutMs) {
    switch (SSL_get_error(ssl_, rc)) {
      case SSL_ERROR_WANT_READ:
        return wait(POLLIN, timeoutMs);
      case SSL_ERROR_WANT_WRITE:
        return wait(POLLOUT, timeoutMs);
      default:
        return false;
    }
  }

  int fd_;
  int stopFd_;
  SSL* ssl_ = nullptr;
};

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(bool tls, Handler handler, const std::string& host)
    : tls_(tls), handler_(std::move(handler)), host_(host) {
  // OpenSSL writes with plain write(): a client that has gone must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls_) {
    cert_ = tal::tls::testing::make_self_signed("talvane-box");
    ctx_ = serverContext(cert_);
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot start the loopback server");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  (void)!::write(stopPipe_[1], "x", 1);
  thread_.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string LoopbackHttpServer::baseURL() const {
  return (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port_);
}

std::string LoopbackHttpServer::pinHex() const {
  std::string out;
  char two[3];
  for (const uint8_t b : cert_.pin) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

std::vector<std::string> LoopbackHttpServer::requests() const {
  std::lock_guard g(mu_);
  return requests_;
}

std::vector<std::string> LoopbackHttpServer::requests(std::string_view start) const {
  std::vector<std::string> out;
  std::lock_guard g(mu_);
  for (const auto& r : requests_)
    if (r.starts_with(start)) out.push_back(r);
  return out;
}

std::optional<std::string> LoopbackHttpServer::waitForRequest(std::string_view start, int timeoutSeconds) const {
  std::optional<std::string> found;
  std::unique_lock g(mu_);
  arrived_.wait_for(g, std::chrono::seconds(timeoutSeconds), [&] {
    for (const auto& r : requests_) {
      if (r.starts_with(start)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string LoopbackHttpServer::reply(int status, const std::string& body, const std::string& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void LoopbackHttpServer::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents & POLLIN) break;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.remove_if([](Connection& c) {
      if (!c.finished) return false;
      c.thread.join();
      return true;
    });
    // A list's elements stay where they are: the thread keeps its flag's address.
    Connection& c = connections_.emplace_back();
    c.thread = std::thread([this, fd, &finished = c.finished] {
      serveOne(fd);
      finished = true;
    });
  }
  // Each connection sees the stop pipe too.
  for (auto& c : connections_) c.thread.join();
  connections_.clear();
}

void LoopbackHttpServer::record(const std::string& request) {
  {
    std::lock_guard g(mu_);
    requests_.push_back(request);
  }
  arrived_.notify_all();
}

void LoopbackHttpServer::serveOne(int fd) {
  Link link(fd, stopPipe_[0], ctx_);
  if (tls_ && !link.handshake()) return;
  std::string request;
  char buf[4096];
  while (!requestComplete(request)) {
    const int n = link.read(buf, sizeof buf, request.empty() ? -1 : kRequestGapMs);
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  // A spare connection that the client opened and never used is no request; nothing is answered
  // once the server stops.
  pollfd stop{stopPipe_[0], POLLIN, 0};
  if (request.empty() || ::poll(&stop, 1, 0) > 0) return;
  record(request);
  Reply r;
  {
    std::lock_guard g(handlerMu_);
    r = handler_(request);
  }
  if (!r.silent) {
    link.write(r.raw);
    if (!r.holdOpen) link.shutdown();
  }
  // Hold the connection until the client gives up or the server stops.
  if (r.silent || r.holdOpen) link.hold();
}

}  // namespace platform::net::testing
