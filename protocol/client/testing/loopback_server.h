#pragma once
// A box's HTTP side on loopback for tests and benchmarks: TLS with a self-signed P-256 certificate made per
// run (or plain TCP), one connection at a time, each answered by a scripted raw reply or by a handler. Every
// request head, body and server name indication is recorded.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/tls/testing/self_signed.h"

namespace talpontiq::client::testing {

struct Recorded {
  std::string head;    // up to and without the blank line
  std::string body;    // as many bytes as Content-Length said
  std::string method;  // from the request line
  std::string target;
  std::string sni;  // "" when the client sent none (and always on plain TCP)
};

// An accepted connection that a reply took over: TLS or plain, closed when dropped.
class Connection {
 public:
  Connection(int fd, void* ssl) : fd_(fd), ssl_(ssl) {}
  Connection(Connection&& o) noexcept : fd_(o.fd_), ssl_(o.ssl_) {
    o.fd_ = -1;
    o.ssl_ = nullptr;
  }
  Connection& operator=(Connection&&) = delete;
  ~Connection();
  int fd() const { return fd_; }
  // Bytes read, 0 at the peer's close, below 0 on failure.
  int read(char* buf, int n);
  bool write_all(std::string_view data);
  // Bytes already decrypted and waiting (TLS).
  bool pending() const;

 private:
  int fd_;
  void* ssl_;  // SSL*
};

struct Reply {
  enum class Then : uint8_t {
    CloseNotify,  // TLS closing message, then close
    Cut,          // close the TCP connection without the closing message
    Hold,         // keep the connection open, saying nothing, until the server stops
  };
  std::string raw;  // written as it stands
  Then then = Then::CloseNotify;
  // Takes the connection over once `raw` is written (a WebSocket upgrade); runs on the server's thread.
  std::function<void(Connection)> take_over;

  // "HTTP/1.1 <status> X\r\n...\r\n\r\n<body>" without Content-Length unless asked.
  static Reply http(int status, std::string_view body, std::string_view extra_headers = "");
};

class LoopbackServer {
 public:
  struct Config {
    bool tls = true;
    bool ipv6 = false;  // ::1 instead of 127.0.0.1
    bool expired_certificate = false;
    bool read_request = true;  // false: answer (or hold) at once, without reading a request
  };
  explicit LoopbackServer(Config config);
  LoopbackServer() : LoopbackServer(Config{}) {}
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" or "http://[::1]:<port>" and so on.
  std::string base_url() const;
  const tal::tls::testing::SelfSigned& cert() const { return cert_; }
  // The pin as 64 hex digits.
  std::string pin_text() const;

  // Scripted replies are used first, one per connection, in order; then the handler; else a 404.
  void script(Reply r);
  void set_handler(std::function<Reply(const Recorded&)> handler);
  std::vector<Recorded> requests() const;
  size_t connections() const { return connections_.load(); }

 private:
  void run();
  void serve(int fd);
  Reply next_reply(const Recorded& r);

  Config config_;
  tal::tls::testing::SelfSigned cert_;
  void* ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  mutable std::mutex mutex_;
  std::deque<Reply> scripted_;
  std::function<Reply(const Recorded&)> handler_;
  std::vector<Recorded> requests_;
  std::thread thread_;
};

}  // namespace talpontiq::client::testing
