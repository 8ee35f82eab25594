#include "platform/web/curl_web_engine.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/net/testing/loopback_http_server.h"

namespace platform::web {
namespace {

using platform::net::testing::LoopbackHttpServer;

// Allows everything and writes down what it was asked.
struct Recorder final : WebViewDelegate {
  std::vector<std::string> events;
  bool done = false;
  PolicyDecision decidePolicy(WebView&, const NavigationAction& a) override {
    events.push_back("action " + a.url.value_or(""));
    return PolicyDecision::allow;
  }
  PolicyDecision decidePolicy(WebView&, const NavigationResponse& r) override {
    events.push_back("response " + std::to_string(r.httpStatus.value_or(0)) + (r.canShowMIMEType ? "" : " unshowable"));
    return PolicyDecision::allow;
  }
  void didFinish(WebView&) override {
    events.push_back("finish");
    done = true;
  }
  void didFail(WebView&, const WebError& e) override {
    events.push_back("fail " + e.domain + " " + std::to_string(e.code));
    done = true;
  }
  void contentProcessDidTerminate(WebView&) override {}
};

void runUntilDone(CurlWebEngine& engine, const Recorder& r) {
  for (int i = 0; i < 200 && !r.done; ++i) engine.step(50);  // ten seconds at most
}

std::string header(const std::string& request, const std::string& name) {
  const auto at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const auto start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nobody listens there now
  return ntohs(addr.sin_port);
}

TEST(CurlWebEngine, RedirectsAreDecisionsAndHeadersStayWithinTheOrigin) {
  LoopbackHttpServer other(false, [](const std::string&) {
    return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(200, "<p>hi</p>", "Content-Type: text/html\r\n")};
  });
  const std::string elsewhere = other.baseURL() + "/page";
  LoopbackHttpServer first(false, [&](const std::string& request) {
    if (request.starts_with("GET /start ")) {
      return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(302, "", "Location: /second\r\n")};
    }
    return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(302, "", "Location: " + elsewhere + "\r\n")};
  });
  CurlWebEngine engine;
  auto view = engine.makeWebView({});
  Recorder recorder;
  view->setDelegate(&recorder);
  view->load({first.baseURL() + "/start", {{"Authorization", "Bearer tok"}, {"X-Client-Type", "screensaver"}}, 10, true});
  runUntilDone(engine, recorder);
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"action " + first.baseURL() + "/start", "action " + first.baseURL() + "/second",
                                      "action " + elsewhere, "response 200", "finish"}));
  EXPECT_EQ(view->url(), elsewhere);
  const auto sent = first.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(header(r, "Authorization"), "Bearer tok");
    EXPECT_EQ(header(r, "X-Client-Type"), "screensaver");
  }
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(header(other.requests()[0], "Authorization"), "<none>");
  EXPECT_EQ(header(other.requests()[0], "X-Client-Type"), "<none>");
}

TEST(CurlWebEngine, AClosedPortIsUnreachableAndErrorsMapOnce) {
  CurlWebEngine engine;
  auto view = engine.makeWebView({});
  Recorder recorder;
  view->setDelegate(&recorder);
  view->load({"http://127.0.0.1:" + std::to_string(closedPort()) + "/", {}, 10, true});
  runUntilDone(engine, recorder);
  ASSERT_FALSE(recorder.events.empty());
  EXPECT_EQ(recorder.events.back(), "fail NSURLErrorDomain -1004");

  struct Case {
    int curl, osErrno;
    WebError error;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, {"NSURLErrorDomain", -1004}},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, {"NSURLErrorDomain", -1009}},
      {CURLE_COULDNT_RESOLVE_HOST, 0, {"NSURLErrorDomain", -1003}},
      {CURLE_OPERATION_TIMEDOUT, 0, {"NSURLErrorDomain", -1001}},
      {CURLE_PEER_FAILED_VERIFICATION, 0, {"NSURLErrorDomain", -1200}},
      {CURLE_SSL_CONNECT_ERROR, 0, {"NSURLErrorDomain", -1200}},
      {CURLE_ABORTED_BY_CALLBACK, 0, {"NSURLErrorDomain", -999}},
      {CURLE_GOT_NOTHING, 0, {"curl", CURLE_GOT_NOTHING}},
  };
  for (const auto& c : cases) EXPECT_EQ(mapCurlError(c.curl, c.osErrno), c.error) << c.curl;
}

TEST(CurlWebEngine, ContentTypesTheViewCannotShowAreSaid) {
  LoopbackHttpServer server(false, [](const std::string& request) {
    const bool binary = request.starts_with("GET /file ");
    return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(
        200, "x", binary ? "Content-Type: application/octet-stream\r\n" : "Content-Type: text/html; charset=utf-8\r\n")};
  });
  CurlWebEngine engine;
  for (const auto& [path, expected] : {std::pair{"/file", "response 200 unshowable"}, std::pair{"/page", "response 200"}}) {
    auto view = engine.makeWebView({});
    Recorder recorder;
    view->setDelegate(&recorder);
    view->load({server.baseURL() + path, {}, 10, true});
    runUntilDone(engine, recorder);
    ASSERT_GE(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[1], expected);
  }
}

}  // namespace
}  // namespace platform::web
