#include "protocol/client/testing/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace talpontiq::client::testing {
namespace {

// Reads and writes one accepted connection, TLS or not.
struct Conn {
  int fd;
  SSL* ssl = nullptr;
  int read(char* buf, int n) {
    return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, static_cast<size_t>(n), 0));
  }
  bool write_all(std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
      const int n = ssl ? SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off))
                        : static_cast<int>(::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Connection::~Connection() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
}

int Connection::read(char* buf, int n) {
  return Conn{fd_, static_cast<SSL*>(ssl_)}.read(buf, n);
}

bool Connection::write_all(std::string_view data) {
  return Conn{fd_, static_cast<SSL*>(ssl_)}.write_all(data);
}

bool Connection::pending() const {
  return ssl_ && SSL_pending(static_cast<SSL*>(ssl_)) > 0;
}

Reply Reply::http(int status, std::string_view body, std::string_view extra_headers) {
  return Reply{fmt::format("HTTP/1.1 {} X\r\n{}\r\n{}", status, extra_headers, body), Then::CloseNotify};
}

LoopbackServer::LoopbackServer(Config config) : config_(config) {
  // The server writes with plain write(): a client that has gone must not end the test with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  if (config_.tls) {
    cert_ = tal::tls::testing::make_self_signed("talvane-box", config_.expired_certificate);
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(cert_.cert_pem.data(), static_cast<int>(cert_.cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(cert_.key_pem.data(), static_cast<int>(cert_.key_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    if (!ctx || !x || !k || SSL_CTX_use_certificate(ctx, x) != 1 || SSL_CTX_use_PrivateKey(ctx, k) != 1) {
      throw std::runtime_error("test TLS server cannot load its certificate");
    }
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    ctx_ = ctx;
  }
  const int family = config_.ipv6 ? AF_INET6 : AF_INET;
  listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (config_.ipv6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_addr = in6addr_loopback;
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *s4;
  }
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error(std::string("test server cannot listen: ") + std::strerror(errno));
  }
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(config_.ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { run(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string LoopbackServer::base_url() const {
  return fmt::format("{}://{}:{}", config_.tls ? "https" : "http", config_.ipv6 ? "[::1]" : "127.0.0.1", port_);
}

std::string LoopbackServer::pin_text() const {
  std::string out;
  for (uint8_t b : cert_.pin) out += fmt::format("{:02x}", b);
  return out;
}

void LoopbackServer::script(Reply r) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(r));
}

void LoopbackServer::set_handler(std::function<Reply(const Recorded&)> handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<Recorded> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

Reply LoopbackServer::next_reply(const Recorded& r) {
  std::function<Reply(const Recorded&)> handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
    if (!scripted_.empty()) {
      Reply out = std::move(scripted_.front());
      scripted_.pop_front();
      return out;
    }
    handler = handler_;
  }
  if (handler) return handler(r);
  return Reply::http(404, "{\"error\":\"no such thing\"}");
}

void LoopbackServer::run() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (stopping_) return;
    if (p[0].revents & POLLIN) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ++connections_;
        serve(fd);
      }
    }
  }
}

void LoopbackServer::serve(int fd) {
  timeval tv{5, 0};  // a client that goes quiet cannot stall the test beyond this
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  Conn c{fd};
  Recorded rec;
  bool ok = true;
  if (ctx_) {
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(c.ssl, fd);
    ok = SSL_accept(c.ssl) == 1;
    if (ok) {
      const char* name = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name);
      rec.sni = name ? name : "";
    }
  }
  if (ok && config_.read_request) {
    std::string got;
    size_t head_end = std::string::npos;
    char buf[4096];
    while (head_end == std::string::npos) {
      const int n = c.read(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      head_end = got.find("\r\n\r\n");
    }
    if (head_end != std::string::npos) {
      rec.head = got.substr(0, head_end);
      rec.body = got.substr(head_end + 4);
      size_t want = 0;
      const std::string lh = lower(rec.head);
      if (auto at = lh.find("\r\ncontent-length:"); at != std::string::npos) {
        want = std::strtoul(lh.c_str() + at + 17, nullptr, 10);
      }
      while (rec.body.size() < want) {
        const int n = c.read(buf, sizeof buf);
        if (n <= 0) break;
        rec.body.append(buf, static_cast<size_t>(n));
      }
      const size_t sp1 = rec.head.find(' ');
      const size_t sp2 = rec.head.find(' ', sp1 + 1);
      rec.method = rec.head.substr(0, sp1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) rec.target = rec.head.substr(sp1 + 1, sp2 - sp1 - 1);
    } else {
      ok = false;
    }
  }
  if (ok) {
    Reply reply = next_reply(rec);
    c.write_all(reply.raw);
    if (reply.take_over) {
      reply.take_over(Connection(fd, c.ssl));
      return;
    }
    if (reply.then == Reply::Then::Hold) {
      // Until the server stops or the client hangs up.
      for (;;) {
        pollfd p[2] = {{wake_fd_, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(p, 2, 50) < 0 || stopping_ || (p[0].revents & POLLIN)) break;
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
          char sink[4096];
          if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) break;
        }
      }
    } else if (reply.then == Reply::Then::CloseNotify && c.ssl) {
      SSL_shutdown(c.ssl);
    }
  }
  if (c.ssl) SSL_free(c.ssl);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace talpontiq::client::testing
