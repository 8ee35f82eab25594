#pragma once
// A box stand-in for tests: an HTTP/1.1 server on 127.0.0.1 (port chosen by the kernel), plain or
// TLS with a fresh self-signed certificate, answering each request with scripted raw bytes. It
// serves one connection at a time on its own thread and stops (closing everything) when destroyed.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/tls/testing/self_signed.h"

namespace platform::net::testing {

class LoopbackHttpServer {
 public:
  struct Reply {
    std::string raw;        // written as it stands, then the connection is closed
    bool silent = false;    // read the request, then say nothing until the client or the server goes
    bool holdOpen = false;  // write `raw`, then keep the connection until the client or the server goes
  };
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
  // Every request received so far, head and body as they came.
  std::vector<std::string> requests() const;

  // A reply with a status line, the given headers, a content length and the body.
  static std::string reply(int status, const std::string& body, const std::string& headers = "");

 private:
  void serve();
  void serveOne(int fd);

  bool tls_;
  Handler handler_;
  std::string host_;
  tal::tls::testing::SelfSigned cert_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace platform::net::testing
