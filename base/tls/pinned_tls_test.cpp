#include "base/tls/pinned_tls.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <csignal>

#include <string>
#include <thread>

#include "base/tls/testing/self_signed.h"

namespace tal::tls {
namespace {

using testing::make_self_signed;
using testing::SelfSigned;

TEST(ServerName, TellsAddressesFromNamesAndRefusesTheRest) {
  struct Case {
    std::string_view host;
    bool valid;
    std::string_view name;
    bool is_ip;
  };
  const Case cases[] = {
      {"box.local", true, "box.local", false},
      {"localhost", true, "localhost", false},
      {"127.0.0.1", true, "127.0.0.1", true},
      {"[::1]", true, "::1", true},
      {"[fe80::1]", true, "fe80::1", true},
      {"bad host", false, "", false},
      {"-box.local", false, "", false},
      {"", false, "", false},
      {"a..b", false, "", false},
  };
  for (const auto& c : cases) {
    auto got = server_name(c.host);
    ASSERT_EQ(got.has_value(), c.valid) << c.host;
    if (got) {
      EXPECT_EQ(got->name, c.name);
      EXPECT_EQ(got->is_ip, c.is_ip) << c.host;
    }
  }
}

// One TLS server connection on one end of a socket pair, run on its own thread.
struct Server {
  enum class Then { Echo, CloseNotify, Cut };
  std::string sni = "(none)";
  std::thread thread;

  Server(int fd, const SelfSigned& cert, Then then) {
    // The server writes with plain write(): a client that has gone must not kill the test with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    thread = std::thread([this, fd, &cert, then] {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      BIO* cb = BIO_new_mem_buf(cert.cert_pem.data(), static_cast<int>(cert.cert_pem.size()));
      BIO* kb = BIO_new_mem_buf(cert.key_pem.data(), static_cast<int>(cert.key_pem.size()));
      X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
      EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
      SSL_CTX_use_certificate(ctx, x);
      SSL_CTX_use_PrivateKey(ctx, k);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        sni = name ? name : "(none)";
        if (then == Then::Echo) {
          char buf[64];
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n > 0) SSL_write(ssl, buf, n);
          SSL_shutdown(ssl);
        } else if (then == Then::CloseNotify) {
          SSL_shutdown(ssl);
        }
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      X509_free(x);
      EVP_PKEY_free(k);
      BIO_free(cb);
      BIO_free(kb);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    });
  }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~Server() { join(); }
};

std::pair<int, int> socket_pair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  timeval tv{5, 0};  // bounds every blocking step of a test that goes wrong
  setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {fds[0], fds[1]};
}

std::string read_all(Stream& s, IoStatus* end) {
  std::string got;
  uint8_t buf[64];
  for (;;) {
    auto r = s.read(buf);
    if (r.status != IoStatus::Ok) {
      *end = r.status;
      return got;
    }
    got.append(reinterpret_cast<char*>(buf), r.bytes);
  }
}

TEST(PinnedTls, MatchingPinCarriesData) {
  const SelfSigned cert = make_self_signed();
  for (const char* host : {"box.local", "127.0.0.1"}) {
    auto [c, s] = socket_pair();
    {
      Server server(s, cert, Server::Then::Echo);
      auto stream = handshake(c, *server_name(host), cert.pin);
      ASSERT_TRUE(stream.has_value()) << stream.error().text;
      const std::string_view hello = "hello";
      auto w = stream->write(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()));
      ASSERT_EQ(w.status, IoStatus::Ok);
      IoStatus end{};
      EXPECT_EQ(read_all(*stream, &end), "hello");
      EXPECT_EQ(end, IoStatus::Closed);
    }
  }
}

TEST(PinnedTls, ServerNameIndicationOnlyForDnsNames) {
  const SelfSigned cert = make_self_signed();
  for (auto [host, want] : {std::pair{"box.local", "box.local"}, std::pair{"[::1]", "(none)"}}) {
    auto [c, s] = socket_pair();
    std::string seen;
    {
      Server server(s, cert, Server::Then::CloseNotify);
      auto stream = handshake(c, *server_name(host), cert.pin);
      ASSERT_TRUE(stream.has_value());
      server.join();
      seen = server.sni;
    }
    EXPECT_EQ(seen, want) << host;
  }
}

TEST(PinnedTls, OneDigitOffIsRefusedAndReported) {
  const SelfSigned cert = make_self_signed();
  Pin wrong = cert.pin;
  wrong[31] ^= 0x01;
  auto [c, s] = socket_pair();
  Server server(s, cert, Server::Then::Echo);
  int reported = 0;
  auto stream = handshake(c, *server_name("box.local"), wrong, [&] { ++reported; });
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().failure, HandshakeFailure::PinMismatch);
  EXPECT_NE(stream.error().text.find("certificate verify failed"), std::string::npos) << stream.error().text;
  EXPECT_EQ(reported, 1);
}

TEST(PinnedTls, ExpiredSelfSignedCertificateWithMatchingPinIsAccepted) {
  const SelfSigned cert = make_self_signed("old-box", true);
  auto [c, s] = socket_pair();
  Server server(s, cert, Server::Then::CloseNotify);
  auto stream = handshake(c, *server_name("box.local"), cert.pin);
  ASSERT_TRUE(stream.has_value()) << stream.error().text;
}

TEST(PinnedTls, CloseWithoutClosingMessageIsTold) {
  const SelfSigned cert = make_self_signed();
  auto [c, s] = socket_pair();
  Server server(s, cert, Server::Then::Cut);
  auto stream = handshake(c, *server_name("box.local"), cert.pin);
  ASSERT_TRUE(stream.has_value());
  IoStatus end{};
  EXPECT_EQ(read_all(*stream, &end), "");
  EXPECT_EQ(end, IoStatus::Eof);
}

TEST(PinnedTls, PeerThatIsNotTlsFailsTheHandshake) {
  auto [c, s] = socket_pair();
  const std::string junk = "HTTP/1.1 400 Bad Request\r\n\r\n";
  ASSERT_EQ(::write(s, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
  ::close(s);
  auto stream = handshake(c, *server_name("box.local"), Pin{});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().failure, HandshakeFailure::Handshake);
  EXPECT_FALSE(stream.error().text.empty());
}

TEST(PinnedTls, SocketReadTimeOutIsAWouldBlock) {
  auto [c, s] = socket_pair();
  timeval tv{0, 20000};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto stream = handshake(c, *server_name("box.local"), Pin{});
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().failure, HandshakeFailure::Handshake);
  EXPECT_EQ(stream.error().text, "Resource temporarily unavailable");
  ::close(s);
}

}  // namespace
}  // namespace tal::tls
