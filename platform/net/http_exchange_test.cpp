#include "platform/net/http_exchange.h"

#include <gtest/gtest.h>

#include <net/if.h>

#include <chrono>

#include "platform/net/sim_http_client.h"
#include "platform/net/socket_http_client.h"
#include "platform/net/testing/loopback_http_server.h"

namespace platform::net {
namespace {

using testing::LoopbackHttpServer;

std::string text(const std::vector<uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

TEST(BaseURL, SplitsWhatABoxAdvertises) {
  const auto a = splitBaseURL("https://box-1.local.:8443");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->https);
  EXPECT_EQ(a->host, "box-1.local.");
  EXPECT_EQ(a->port, 8443);
  EXPECT_EQ(a->authority, "box-1.local.:8443");
  EXPECT_EQ(a->prefix, "");
  const auto b = splitBaseURL("http://[fe80::1]/base");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->https);
  EXPECT_EQ(b->host, "fe80::1");
  EXPECT_EQ(b->port, 80);
  EXPECT_EQ(b->prefix, "/base");
  EXPECT_EQ(splitBaseURL("HTTPS://127.0.0.1")->port, 443);
  for (std::string_view bad : {"ftp://box", "https://", "https://box:0", "https://box:65536", "https://box:",
                               "https://box:8a", "https://user@box", "https://box/a?b", "https://box/a b",
                               "https://box/a\r\nX: y", "https://[::1", "https://bad host", "box:8443"}) {
    EXPECT_FALSE(splitBaseURL(bad).has_value()) << bad;
  }
}

TEST(SimHttpClient, AnswersByURLUnderTheBound) {
  SimHttpClient sim;
  sim.answer("https://box:8443/api/pontiq/info", HttpAnswer{200, {}, std::vector<uint8_t>(10, 'x'), false});
  sim.answer("https://box:8443/api/pontiq/chirp", std::unexpected(HttpFailure::untrusted));
  HttpRequest req;
  req.baseURL = "https://box:8443";
  req.path = "/api/pontiq/info";
  req.bodyLimit = 10;
  EXPECT_EQ(sim.exchange(req)->body.size(), 10u);
  req.bodyLimit = 9;
  const auto over = sim.exchange(req);
  EXPECT_TRUE(over->overflowed);
  EXPECT_TRUE(over->body.empty());
  req.path = "/api/pontiq/chirp";
  EXPECT_EQ(sim.exchange(req).error(), HttpFailure::untrusted);
  req.path = "/elsewhere";
  EXPECT_EQ(sim.exchange(req).error(), HttpFailure::unreachable);
  req.baseURL = "nonsense";
  EXPECT_EQ(sim.exchange(req).error(), HttpFailure::badURL);
  EXPECT_EQ(sim.requests().size(), 5u);
}

class SocketExchange : public ::testing::Test {
 protected:
  HttpRequest request(const LoopbackHttpServer& server) {
    HttpRequest r;
    r.baseURL = server.baseURL();
    r.path = "/api/pontiq/info";
    r.headers = {{"Accept", "application/json"}};
    r.certSHA256 = server.pinHex();
    r.timeoutSeconds = 5;
    return r;
  }
  SocketHttpClient client;
};

TEST_F(SocketExchange, PinnedTLSCarriesTheRequestAndTheReply) {
  LoopbackHttpServer server(true, [](const std::string&) {
    return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(429, "slow down", "Retry-After: 30\r\n")};
  });
  HttpRequest req = request(server);
  req.method = "POST";
  req.path = "/api/pontiq/chirp";
  req.body = "{}";
  const auto r = client.exchange(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->headers.at("retry-after"), "30");
  EXPECT_EQ(text(r->body), "slow down");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with(
      "POST /api/pontiq/chirp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"))
      << seen[0];
  EXPECT_NE(seen[0].find("\r\nAccept: application/json\r\n"), std::string::npos);
  EXPECT_NE(seen[0].find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_TRUE(seen[0].ends_with("Content-Length: 2\r\nConnection: close\r\n\r\n{}")) << seen[0];
}

TEST_F(SocketExchange, OnlyTheMatchingPinIsTrusted) {
  LoopbackHttpServer server(
      true, [](const std::string&) { return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(200, "{}")}; });
  HttpRequest req = request(server);
  std::string off = server.pinHex();
  off[10] = off[10] == '0' ? '1' : '0';
  std::string upper = server.pinHex();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::optional<std::string>& pin :
       {std::optional<std::string>(off), std::optional<std::string>(), std::optional<std::string>(upper)}) {
    req.certSHA256 = pin;
    const auto r = client.exchange(req);
    ASSERT_FALSE(r.has_value()) << pin.value_or("(none)");
    EXPECT_EQ(r.error(), HttpFailure::untrusted) << pin.value_or("(none)");
  }
  req.certSHA256 = server.pinHex();
  EXPECT_EQ(client.exchange(req)->status, 200);
}

TEST_F(SocketExchange, PlainHTTPNeedsNoPin) {
  LoopbackHttpServer server(false, [](const std::string&) {
    return LoopbackHttpServer::Reply{
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5;x=y\r\npedia\r\n0\r\n\r\n"};
  });
  HttpRequest req = request(server);
  req.certSHA256.reset();
  const auto r = client.exchange(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(text(r->body), "Wikipedia");
  // A name is looked up; every address it gives is tried in turn.
  req.baseURL = "http://localhost:" + std::to_string(server.port());
  EXPECT_EQ(text(client.exchange(req).value().body), "Wikipedia");
}

TEST_F(SocketExchange, BodyBoundAndBrokenReplies) {
  std::string raw;
  LoopbackHttpServer server(false, [&](const std::string&) { return LoopbackHttpServer::Reply{raw}; });
  HttpRequest req = request(server);
  req.bodyLimit = 100;
  struct Case {
    std::string raw;
    std::optional<size_t> bodySize;  // nothing: overflowed
  };
  const Case kCases[] = {
      {LoopbackHttpServer::reply(200, std::string(100, 'a')), 100},
      {LoopbackHttpServer::reply(200, std::string(101, 'a')), std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(100, 'a'), 100},
      {"HTTP/1.1 200 OK\r\n\r\n" + std::string(5000, 'a'), std::nullopt},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'a') + "\r\n0\r\n\r\n",
       std::nullopt},
  };
  for (const auto& c : kCases) {
    raw = c.raw;
    const auto r = client.exchange(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->overflowed, !c.bodySize.has_value());
    EXPECT_EQ(r->body.size(), c.bodySize.value_or(0));
  }
  for (const std::string& broken :
       {std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort"), std::string("SSH-2.0-box\r\n\r\n"),
        std::string("HTTP/1.1 200 OK\r\n"), std::string()}) {
    raw = broken;
    const auto r = client.exchange(req);
    ASSERT_FALSE(r.has_value()) << broken;
    EXPECT_EQ(r.error(), HttpFailure::unreachable);
  }
}

TEST_F(SocketExchange, SilentServerEndsAtTheDeadline) {
  LoopbackHttpServer server(true, [](const std::string&) { return LoopbackHttpServer::Reply{"", true}; });
  HttpRequest req = request(server);
  req.timeoutSeconds = 0.3;
  const auto start = std::chrono::steady_clock::now();
  const auto r = client.exchange(req);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), HttpFailure::unreachable);
  EXPECT_GE(elapsed, std::chrono::milliseconds(250));
  EXPECT_LT(elapsed, std::chrono::milliseconds(1300));
}

TEST_F(SocketExchange, NothingListeningOrNoURL) {
  int closedPort = 0;
  {
    LoopbackHttpServer gone(false, [](const std::string&) { return LoopbackHttpServer::Reply{}; });
    closedPort = gone.port();
  }
  HttpRequest req;
  req.baseURL = "http://127.0.0.1:" + std::to_string(closedPort);
  req.path = "/api/pontiq/info";
  req.timeoutSeconds = 2;
  EXPECT_EQ(client.exchange(req).error(), HttpFailure::unreachable);
  req.baseURL = "https://box local";
  EXPECT_EQ(client.exchange(req).error(), HttpFailure::badURL);
  req.baseURL = "http://127.0.0.1:1";
  req.path = "/a b";
  EXPECT_EQ(client.exchange(req).error(), HttpFailure::badURL);
  req.path = "/api";
  req.headers = {{"X", "a\r\nInjected: 1"}};
  EXPECT_EQ(client.exchange(req).error(), HttpFailure::badURL);
}

// A raw exchange ends only when the server closes, whatever the reply's own framing says; the bound
// covers the whole reply, head included. Bound to loopback by name, as a cable's interface would be.
TEST_F(SocketExchange, RawReplyBoundToAnInterface) {
  std::string raw;
  bool hold = false;
  LoopbackHttpServer server(false, [&](const std::string&) { return LoopbackHttpServer::Reply{raw, false, hold}; });
  HttpRequest req = request(server);
  req.rawReply = true;
  req.bodyLimit = 65536;
  req.bindInterface = "lo";
  req.timeoutSeconds = 5;
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  raw = head + std::string(65536 - head.size(), 'x');
  const auto exact = client.exchange(req);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(text(exact->body), raw);
  EXPECT_EQ(exact->status, 0);
  raw += "x";
  EXPECT_EQ(client.exchange(req).error(), HttpFailure::unreachable);
  // A complete reply on a connection the server keeps open is no answer by the deadline.
  raw = LoopbackHttpServer::reply(200, "{}");
  hold = true;
  req.timeoutSeconds = 0.3;
  EXPECT_EQ(client.exchange(req).error(), HttpFailure::unreachable);
  req.bindInterface = "no-such-if0";
  hold = false;
  EXPECT_EQ(client.exchange(req).error(), HttpFailure::unreachable);
  req.bindInterface = std::string(IFNAMSIZ, 'a');
  EXPECT_EQ(client.exchange(req).error(), HttpFailure::badURL);
}

}  // namespace
}  // namespace platform::net
