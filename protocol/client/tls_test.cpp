#include "protocol/client/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>

#include "protocol/client/http.h"
#include "protocol/client/testing/loopback_server.h"

namespace talpontiq::client::tls {
namespace {

using testing::LoopbackServer;
using testing::Reply;

std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(ParseResponse, Cases) {
  struct Case {
    std::string name;
    std::string answer;
    int status;  // -1: failure
    std::string body_or_error;
  };
  const std::string big_chunk =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n{}\r\n0\r\n\r\n";
  const Case cases[] = {
      {"plain", "HTTP/1.1 200 OK\r\n\r\n{}", 200, "{}"},
      {"content-length not read", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}[1,2]", 200, "{}[1,2]"},
      {"404 is an answer", "HTTP/1.1 404 Not Found\r\n\r\nnope", 404, "nope"},
      {"chunked with extension",
       "HTTP/1.1 200 OK\r\ntRaNsFeR-eNcOdInG: gzip, Chunked\r\n\r\n2;ext=1\r\n{}\r\n0\r\n\r\n", 200, "{}"},
      {"chunks joined, trailer ignored",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n 1 \r\n}\r\n0\r\nX: y\r\n", 200, "{}"},
      {"no size-0 line", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", -1, "chunk size"},
      {"short chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{}\r\n0\r\n", -1, "short chunk"},
      {"sixteen f digits", big_chunk, -1, "short chunk"},
      {"seventeen digits overflow", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n", -1,
       "chunk size"},
      {"bad size digit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2x\r\n{}\r\n0\r\n", -1, "chunk size"},
      {"empty size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;x\r\n{}\r\n0\r\n", -1, "chunk size"},
      {"no header end", "HTTP/1.1 200 OK\r\n", -1, "no HTTP header"},
      {"too short", "\r\n\r", -1, "no HTTP header"},
      {"head not UTF-8", "HTTP/1.1 200 \xff\r\n\r\n{}", -1, "header"},
      {"no status", "HTTP/1.1\r\n\r\n{}", -1, "no HTTP status"},
      {"status too big", "HTTP/1.1 65536 X\r\n\r\n", -1, "no HTTP status"},
      {"status not a number", "HTTP/1.1 2x0 X\r\n\r\n", -1, "no HTTP status"},
      {"largest status", "HTTP/1.1 65535 X\r\n\r\n", 65535, ""},
      {"body not UTF-8", "HTTP/1.1 200 OK\r\n\r\n\xc3(", -1, "body is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = parse_response(bytes(c.answer));
    if (c.status < 0) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind, Error::Kind::Unexpected) << c.name;
      EXPECT_EQ(got.error().text, c.body_or_error) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << describe(got.error());
      EXPECT_EQ(got->status, c.status) << c.name;
      EXPECT_EQ(got->body, c.body_or_error) << c.name;
    }
  }
}

// Short time-outs keep the failing paths quick; the values only bound the test.
const Timeouts kQuick{std::chrono::milliseconds(2000), std::chrono::milliseconds(300), std::chrono::milliseconds(2000)};

rtc::SocketAddress loopback(uint16_t port, bool v6 = false) {
  std::array<uint8_t, 16> ip6{};
  ip6[15] = 1;
  return v6 ? rtc::SocketAddress::v6(ip6, port) : rtc::SocketAddress::v4({127, 0, 0, 1}, port);
}

class RecordingDiag {
 public:
  std::shared_ptr<session::diag::RecordingSink> sink = std::make_shared<session::diag::RecordingSink>();
  Diag diag{sink};
};

TEST(PinnedRequest, MatchingPinGetsTheAnswerAndSendsTheHead) {
  LoopbackServer server;
  server.script(Reply::http(200, "{\"a\":1}"));
  const auto pin = *CertPin::parse(server.pin_text());
  auto got = request(loopback(server.port()), "box.local", pin, "POST", "/api/pontiq/x?y=1", "{}", kQuick);
  ASSERT_TRUE(got.has_value()) << describe(got.error());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, "{\"a\":1}");
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.head,
            "POST /api/pontiq/x?y=1 HTTP/1.1\r\nHost: box.local\r\nAccept: application/json\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 2");
  EXPECT_EQ(req.body, "{}");
  EXPECT_EQ(req.sni, "box.local");
}

TEST(PinnedRequest, OneDigitOffFailsTheHandshakeWithTheEvent) {
  LoopbackServer server;
  std::string text = server.pin_text();
  text[63] = text[63] == '0' ? '1' : '0';
  RecordingDiag rec;
  auto got =
      request(loopback(server.port()), "127.0.0.1", *CertPin::parse(text), "GET", "/", std::nullopt, kQuick, rec.diag);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Error::Kind::Http);
  EXPECT_TRUE(got.error().text.starts_with("TLS handshake: ")) << got.error().text;
  const auto events = rec.sink->named("pontiq.tls_refused");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, session::diag::Level::Warn);
  EXPECT_EQ(*events[0].field("reason"), "pin-mismatch");
  EXPECT_TRUE(server.requests().empty());
}

TEST(PinnedRequest, ExpiredSelfSignedCertificateWithMatchingPinIsAccepted) {
  LoopbackServer server({.expired_certificate = true});
  server.script(Reply::http(200, "{}"));
  auto got = request(loopback(server.port()), "box.local", *CertPin::parse(server.pin_text()), "GET", "/", std::nullopt,
                     kQuick);
  ASSERT_TRUE(got.has_value()) << describe(got.error());
}

TEST(PinnedRequest, Ipv6LiteralKeepsItsBracketsAndSendsNoServerName) {
  LoopbackServer server({.ipv6 = true});
  server.script(Reply::http(200, "{}"));
  auto got = request(loopback(server.port(), true), "[::1]", *CertPin::parse(server.pin_text()), "GET", "/info",
                     std::nullopt, kQuick);
  ASSERT_TRUE(got.has_value()) << describe(got.error());
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.head, "GET /info HTTP/1.1\r\nHost: [::1]\r\nAccept: application/json\r\nConnection: close");
  EXPECT_EQ(req.sni, "");
}

TEST(PinnedRequest, HostThatIsNoNameIsRefusedBeforeConnecting) {
  LoopbackServer server;
  auto got = connect(loopback(server.port()), "bad host!", *CertPin::parse(server.pin_text()), kQuick);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(describe(got.error()), "box url: bad host! is not a host name");
  EXPECT_EQ(server.connections(), 0u);
}

TEST(PinnedRequest, EndingsOfTheConnection) {
  struct Case {
    std::string name;
    Reply reply;
    bool ok;
    Error::Kind kind;
  };
  const Case cases[] = {
      {"full answer cut without closing message", Reply{"HTTP/1.1 200 OK\r\n\r\n{}", Reply::Then::Cut}, true, {}},
      {"nothing at all", Reply{"", Reply::Then::Cut}, false, Error::Kind::Network},
      {"held past the read time-out", Reply{"", Reply::Then::Hold}, false, Error::Kind::Network},
  };
  for (const auto& c : cases) {
    LoopbackServer server;
    server.script(c.reply);
    auto got = request(loopback(server.port()), "box.local", *CertPin::parse(server.pin_text()), "GET", "/",
                       std::nullopt, kQuick);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(got->body, "{}") << c.name;
    } else {
      EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << describe(got.error());
    }
  }
}

TEST(PinnedRequest, AnswerIsCutAt256KiB) {
  LoopbackServer server;
  std::string body(300000 - 19, 'a');
  server.script(Reply{"HTTP/1.1 200 OK\r\n\r\n" + body, Reply::Then::Hold});
  auto got = request(loopback(server.port()), "box.local", *CertPin::parse(server.pin_text()), "GET", "/", std::nullopt,
                     kQuick);
  ASSERT_TRUE(got.has_value()) << describe(got.error());
  EXPECT_EQ(got->body.size(), kMaxAnswerBytes - 19);
}

TEST(PinnedRequest, NoListenerIsANetworkError) {
  uint16_t port;
  {
    LoopbackServer server;
    port = server.port();
  }
  auto got =
      request(loopback(port), "box.local", *CertPin::parse(std::string(64, '0')), "GET", "/", std::nullopt, kQuick);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, Error::Kind::Network);
}

// A box that answers on TLS 1.2 with one certificate and, once the connection is up, renegotiates with another.
class RenegotiatingBox {
 public:
  RenegotiatingBox() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const timeval bound{2, 0};  // neither accept nor a read of the box waits longer than this
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listen_fd_, 1);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, bound] {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
      SSL* ssl = SSL_new(ctx);
      use(ssl, first_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        use(ssl, second_);
        if (SSL_renegotiate(ssl) == 1 && SSL_do_handshake(ssl) == 1) {
          char b;
          SSL_read(ssl, &b, 1);
        }
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ::close(fd);
    });
  }
  ~RenegotiatingBox() {
    thread_.join();
    ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  CertPin first_pin() const {
    std::string hex;
    for (uint8_t b : first_.pin) hex += fmt::format("{:02x}", b);
    return *CertPin::parse(hex);
  }

 private:
  static void use(SSL* ssl, const tal::tls::testing::SelfSigned& c) {
    BIO* cb = BIO_new_mem_buf(c.cert_pem.data(), static_cast<int>(c.cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(c.key_pem.data(), static_cast<int>(c.key_pem.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_use_certificate(ssl, x);
    SSL_use_PrivateKey(ssl, k);
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
  }

  tal::tls::testing::SelfSigned first_ = tal::tls::testing::make_self_signed("talvane-box");
  tal::tls::testing::SelfSigned second_ = tal::tls::testing::make_self_signed("another-box");
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST(PinnedRequest, RenegotiationToAnotherCertificateIsRefusedAndReportedAfterTheCallerLetGo) {
  RenegotiatingBox box;
  RecordingDiag rec;
  // The signalling connection outlives the settings it was opened with.
  auto diag = std::make_unique<Diag>(rec.diag);
  auto stream = connect(loopback(box.port()), "127.0.0.1", box.first_pin(), kQuick, *diag);
  ASSERT_TRUE(stream.has_value()) << describe(stream.error());
  diag.reset();
  std::array<uint8_t, 16> buf{};
  const auto r = stream->read(buf);
  EXPECT_NE(r.status, tal::tls::IoStatus::Ok);
  EXPECT_EQ(rec.sink->count("pontiq.tls_refused"), 1u);
}

}  // namespace
}  // namespace talpontiq::client::tls
