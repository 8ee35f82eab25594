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

#include <charconv>
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace platform::net::testing {

namespace {

// Every wait of the server is bounded, so a test that goes wrong still ends.
constexpr int kIoTimeoutMs = 5000;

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

// Waits until fd is readable or the stop pipe is; false when stopping or on time-out.
bool waitReadable(int fd, int stopFd, int timeoutMs) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  const int rc = ::poll(p, 2, timeoutMs);
  return rc > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (POLLIN | POLLHUP | POLLERR));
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

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(bool tls, Handler handler, const std::string& host)
    : tls_(tls), handler_(std::move(handler)), host_(host) {
  // OpenSSL writes with plain write(): a client that has gone must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  if (tls_) cert_ = tal::tls::testing::make_self_signed("talvane-box");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0 ||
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

std::string LoopbackHttpServer::reply(int status, const std::string& body, const std::string& headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void LoopbackHttpServer::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents & POLLIN) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serveOne(fd);
    ::close(fd);
  }
}

void LoopbackHttpServer::serveOne(int fd) {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  if (tls_) {
    timeval tv{kIoTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ctx = serverContext(cert_);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {  // a client that turned the certificate away
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      return;
    }
  }
  std::string request;
  char buf[4096];
  while (!requestComplete(request)) {
    if (!(ssl && SSL_pending(ssl) > 0) && !waitReadable(fd, stopPipe_[0], kIoTimeoutMs)) break;
    const int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard g(mu_);
    requests_.push_back(request);
  }
  const Reply r = handler_(request);
  if (!r.silent) {
    size_t off = 0;
    while (off < r.raw.size()) {
      const int n = ssl ? SSL_write(ssl, r.raw.data() + off, static_cast<int>(r.raw.size() - off))
                        : static_cast<int>(::send(fd, r.raw.data() + off, r.raw.size() - off, MSG_NOSIGNAL));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    if (ssl && !r.holdOpen) SSL_shutdown(ssl);
  }
  if (r.silent || r.holdOpen) {
    // Hold the connection until the client gives up or the server stops.
    char sink[256];
    while (waitReadable(fd, stopPipe_[0], -1) && ::recv(fd, sink, sizeof sink, 0) > 0) {
    }
  }
  if (ssl) SSL_free(ssl);
  if (ctx) SSL_CTX_free(ctx);
}

}  // namespace platform::net::testing
