// The test server itself: clients that open connections and send nothing on them (as a web engine
// does ahead of its requests) must not hold up or muddle the requests that tests look at.
#include "platform/net/testing/loopback_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <optional>

#include "base/tls/pinned_tls.h"
#include "platform/net/socket_http_client.h"

namespace platform::net::testing {
namespace {

using Reply = LoopbackHttpServer::Reply;

// A TCP connection to the server; -1 when it cannot be made.
int connectTo(const LoopbackHttpServer& server) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

tal::tls::Pin pinOf(const LoopbackHttpServer& server) {
  tal::tls::Pin pin{};
  const std::string hex = server.pinHex();
  for (size_t i = 0; i < pin.size(); ++i) pin[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return pin;
}

HttpResult get(const LoopbackHttpServer& server, const std::string& path, bool tls) {
  HttpRequest r;
  r.baseURL = server.baseURL();
  r.path = path;
  if (tls) r.certSHA256 = server.pinHex();
  r.timeoutSeconds = 60;
  return SocketHttpClient().exchange(r);
}

// Whether the server has written to the connection or closed it, by now. TLS records that carry
// no data (a session ticket) are not heard.
bool heardFrom(int fd, tal::tls::Stream* stream) {
  if (!stream) {
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  uint8_t byte;
  return stream->read({&byte, 1}).status != tal::tls::IoStatus::WouldBlock;
}

TEST(LoopbackHttpServer, AConnectionThatSendsNothingIsNoRequestAndHoldsUpNoOther) {
  struct Case {
    const char* what;
    bool tls;
    bool handshake;  // the spare connection's TLS handshake is made
    bool kept;       // the spare connection stays open while the request is served
  };
  const Case cases[] = {
      {"plain, kept open", false, false, true},
      {"plain, closed at once", false, false, false},
      {"TLS, no handshake, kept open", true, false, true},
      {"TLS, handshake made, kept open", true, true, true},
      {"TLS, handshake made, then closed", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackHttpServer server(c.tls, [](const std::string&) { return Reply{LoopbackHttpServer::reply(200, "hi")}; });
    const int spare = connectTo(server);
    ASSERT_GE(spare, 0);
    std::optional<tal::tls::Stream> stream;
    if (c.handshake) {
      auto s = tal::tls::handshake(spare, {"127.0.0.1", true}, pinOf(server));
      ASSERT_TRUE(s) << s.error().text;
      stream.emplace(std::move(*s));
    }
    if (!c.kept) {
      if (stream) {
        stream.reset();
      } else {
        ::close(spare);
      }
    }

    const auto r = get(server, "/api/pontiq/info", c.tls);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    if (c.kept) {
      EXPECT_FALSE(heardFrom(stream ? stream->fd() : spare, stream ? &*stream : nullptr)) << "the spare connection was answered first";
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << ::testing::PrintToString(requests);
    EXPECT_TRUE(requests[0].starts_with("GET /api/pontiq/info HTTP/1.1\r\n")) << requests[0];
    if (c.kept && !stream) ::close(spare);
  }
}

TEST(LoopbackHttpServer, ARequestIsFoundByItsStartOnceItCame) {
  LoopbackHttpServer server(false, [](const std::string&) { return Reply{LoopbackHttpServer::reply(200, "hi")}; });
  // Asked for before it is made: the wait ends when it comes.
  auto later = std::async(std::launch::async, [&] { return server.waitForRequest("GET /b ", 60); });
  ASSERT_TRUE(get(server, "/a", false));
  ASSERT_TRUE(get(server, "/b", false));
  ASSERT_TRUE(get(server, "/a", false));
  const auto b = later.get();
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->starts_with("GET /b HTTP/1.1\r\n")) << *b;
  EXPECT_EQ(server.requests("GET /a ").size(), 2u);
  EXPECT_EQ(server.requests("GET /b ").size(), 1u);
  EXPECT_TRUE(server.requests("GET /c").empty());
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.waitForRequest("GET /c", 0), std::nullopt);
}

}  // namespace
}  // namespace platform::net::testing
