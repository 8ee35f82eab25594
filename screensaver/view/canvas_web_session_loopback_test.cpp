// The canvas session on the engine without a display, against a loopback web origin.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/net/testing/loopback_http_server.h"
#include "platform/web/curl_web_engine.h"
#include "screensaver/view/canvas_web_session.h"

namespace tal::screensaver {
namespace {

using platform::net::testing::LoopbackHttpServer;
using Outcome = CanvasWebSession::Outcome;
using Reply = LoopbackHttpServer::Reply;

SaverConfig teamAt(const std::string& origin) {
  SaverConfig c{*Origin::parse(origin), "t1", "tok-SECRET", Rotation::medium, false, std::nullopt};
  return c;
}

int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<Outcome> attempt(const std::string& origin, platform::web::CurlWebEngine::Options options = {}) {
  base::VirtualScheduler scheduler;
  auto queue = scheduler.makeQueue("main");
  platform::web::CurlWebEngine engine(std::move(options));
  const auto config = teamAt(origin);
  const auto handoff = CanvasLink::handoffURL(config, DisplayPosition{1, 1});
  EXPECT_TRUE(handoff);
  auto session = CanvasWebSession::make(NavigationPolicy(config), CanvasWebSession::handoffRequest(*handoff, config.sessionToken),
                                        platform::web::GatedMedia::all, *queue);
  std::vector<Outcome> heard;
  session->onOutcome = [&](const Outcome& o) { heard.push_back(o); };
  session->start(engine);
  // Until a terminal outcome, or `shown` with the load over; ten seconds at most.
  for (int i = 0; i < 200; ++i) {
    const bool busy = engine.step(50);
    scheduler.runReady();
    if (session->ended() || (!busy && !heard.empty())) break;
  }
  scheduler.runUntilIdle();
  session->tearDown();
  return heard;
}

std::string header(const std::string& request, const std::string& name) {
  const auto at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<none>";
  const auto start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

TEST(CanvasWebSessionLoopback, OutcomesFromARealOrigin) {
  struct Case {
    const char* what;
    std::string handoffReply;  // what the hand-off answers
    std::string pageReply;     // what the canvas page answers
    Outcome outcome;
  };
  const std::string html = "Content-Type: text/html\r\n";
  const Case cases[] = {
      {"shown through the hand-off's redirect", LoopbackHttpServer::reply(302, "", "Location: /team/t1/canvas?x=1\r\n"),
       LoopbackHttpServer::reply(200, "<p>canvas</p>", html), {Outcome::shown, {}}},
      {"hand-off refused", LoopbackHttpServer::reply(401, "no", html), "", Outcome::makeFailed("handoff-http-401")},
      {"signed out", LoopbackHttpServer::reply(302, "", "Location: /login\r\n"), "", {Outcome::reconnect, {}}},
      {"no such team", LoopbackHttpServer::reply(302, "", "Location: /team/t1/canvas\r\n"),
       LoopbackHttpServer::reply(404, "gone", html), {Outcome::notFound, {}}},
      {"server trouble", LoopbackHttpServer::reply(302, "", "Location: /team/t1/canvas\r\n"),
       LoopbackHttpServer::reply(503, "busy", html), Outcome::makeFailed("canvas-http-503")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackHttpServer server(false, [&](const std::string& request) {
      return Reply{request.starts_with("GET /api/auth/webview-handoff") ? c.handoffReply : c.pageReply};
    });
    EXPECT_EQ(attempt(server.baseURL()), std::vector<Outcome>{c.outcome});
    const auto handoffs = server.requests("GET /api/auth/webview-handoff");
    ASSERT_FALSE(handoffs.empty()) << ::testing::PrintToString(server.requests());
    EXPECT_TRUE(handoffs[0].starts_with("GET /api/auth/webview-handoff?redirect=")) << handoffs[0];
    EXPECT_EQ(header(handoffs[0], "Authorization"), "Bearer tok-SECRET");
    EXPECT_EQ(header(handoffs[0], "X-Client-Type"), "screensaver");
  }
}

TEST(CanvasWebSessionLoopback, AClosedPortIsUnreachable) {
  EXPECT_EQ(attempt("http://127.0.0.1:" + std::to_string(closedPort())),
            std::vector<Outcome>{Outcome::makeUnreachable("NSURLErrorDomain--1004")});
}

TEST(CanvasWebSessionLoopback, HttpsWithACertificateTrustedExplicitly) {
  LoopbackHttpServer server(true, [](const std::string& request) {
    if (request.starts_with("GET /api/auth/webview-handoff")) {
      return Reply{LoopbackHttpServer::reply(302, "", "Location: /team/t1/canvas\r\n")};
    }
    return Reply{LoopbackHttpServer::reply(200, "<p>canvas</p>", "Content-Type: text/html\r\n")};
  });
  const auto pem = std::filesystem::temp_directory_path() / ("saver_trust_" + std::to_string(::getpid()) + ".pem");
  std::ofstream(pem) << server.certificatePem();
  // Verification stays on: trusted, the page shows; not trusted, the TLS failure is the outcome.
  EXPECT_EQ(attempt(server.baseURL(), {pem.string()}), (std::vector<Outcome>{{Outcome::shown, {}}}));
  EXPECT_EQ(attempt(server.baseURL()), std::vector<Outcome>{Outcome::makeUnreachable("NSURLErrorDomain--1200")});
  std::filesystem::remove(pem);
}

}  // namespace
}  // namespace tal::screensaver
