#pragma once
// A box stand-in for tests: an HTTP/1.1 server on 127.0.0.1 (port chosen by the kernel), plain or
// TLS with a fresh self-signed certificate, answering each request with scripted raw bytes. Every
// accepted connection is served at once on a thread of its own, so a client that opens a spare
// connection and sends nothing on it holds up no other. It stops (closing everything) when destroyed.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tls/testing/self_signed.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace platform::net::testing {

class LoopbackHttpServer {
 public:
  struct Reply {
    std::string raw;        // written as it stands, then the connection is closed
    bool silent = false;    // read the request, then say nothing until the client or the server goes
    bool holdOpen = false;  // write `raw`, then keep the connection until the client or the server goes
  };
  // Called for each request, one call at a time, from the server's threads.
  using Handler = std::function<Reply(const std::string& request)>;

  // `host`: the IPv4 address to listen on; loopback unless a test listens inside a namespace of its own.
  LoopbackHttpServer(bool tls, Handler handler, const std::string& host = "127.0.0.1");
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port>" or "http://…".
  std::string baseURL() const;
  // The certificate's pin as 64 lower-case hexadecimal characters (TLS only).
  std::string pinHex() const;
  // The certificate in PEM form, for a client that trusts it explicitly (TLS only).
  const std::string& certificatePem() const { return cert_.cert_pem; }
  // Every request received so far, head and body as they came, in the order they were read whole.
  // A connection that ends, or is still held, without a byte sent on it is no request.
  std::vector<std::string> requests() const;
  // Those whose text starts with `start`, such as "GET /page" or "POST /api/x ".
  std::vector<std::string> requests(std::string_view start) const;
  // The first request that starts with `start`, once it has come; nothing when none came within
  // `timeoutSeconds`.
  std::optional<std::string> waitForRequest(std::string_view start, int timeoutSeconds = 30) const;

  // A reply with a status line, the given headers, a content length and the body.
  static std::string reply(int status, const std::string& body, const std::string& headers = "");

 private:
  // No shared_ptr here: a test program that hosts WebKit would export its instance of the control
  // block, JavaScriptCore would bind to it, and the undefined-behaviour checker would take its
  // objects for ours.
  struct Connection {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void serve();
  void serveOne(int fd);
  void record(const std::string& request);

  bool tls_;
  Handler handler_;
  std::string host_;
  tal::tls::testing::SelfSigned cert_;
  SSL_CTX* ctx_ = nullptr;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> requests_;
  std::mutex handlerMu_;
  std::list<Connection> connections_;  // the accepting thread's own
  std::thread thread_;
};

}  // namespace platform::net::testing
