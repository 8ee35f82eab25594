// The canvas session on WebKitGTK under a private Xvfb, against a loopback web origin.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/net/testing/loopback_http_server.h"
#include "platform/web/webkit_web_engine.h"
#include "platform/workspace/testing/xvfb_session.h"
#include "screensaver/view/canvas_web_session.h"

namespace tal::screensaver {
namespace {

using platform::net::testing::LoopbackHttpServer;
using Outcome = CanvasWebSession::Outcome;
using Reply = LoopbackHttpServer::Reply;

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

class CanvasWebSessionWebKit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = platform::workspace::testing::XvfbSession::start(false).release();
    if (!session_) return;
    ::setenv("DISPLAY", session_->display().c_str(), 1);
    gtkReady_ = gtk_init_check(nullptr, nullptr);
  }
  void SetUp() override {
    if (!session_ || !gtkReady_) GTEST_SKIP() << "no X server for GTK";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 240);
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay_), gtk_drawing_area_new());
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show_all(window_);
  }
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
  }

  // One attempt of a team's canvas at `origin`, until a terminal outcome or (unless `pastShown`)
  // `shown` (30 s at most).
  std::vector<Outcome> attempt(const std::string& origin, bool pastShown = false) {
    base::VirtualScheduler scheduler;
    auto queue = scheduler.makeQueue("main");
    platform::web::WebKitWebEngine engine(overlay_);
    SaverConfig config{*Origin::parse(origin), "t1", "tok-SECRET", Rotation::medium, false, std::nullopt};
    const auto handoff = CanvasLink::handoffURL(config, DisplayPosition{1, 1});
    auto session = CanvasWebSession::make(NavigationPolicy(config),
                                          CanvasWebSession::handoffRequest(*handoff, config.sessionToken),
                                          platform::web::GatedMedia::all, *queue);
    std::vector<Outcome> heard;
    session->onOutcome = [&](const Outcome& o) { heard.push_back(o); };
    session->start(engine);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto done = [&] { return !heard.empty() && (!pastShown || heard.back().kind != Outcome::shown); };
    while (!done() && std::chrono::steady_clock::now() < end) {
      g_main_context_iteration(nullptr, FALSE);
      scheduler.runReady();
      g_usleep(2000);
    }
    session->tearDown();
    for (int i = 0; i < 50 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
    return heard;
  }

  static inline platform::workspace::testing::XvfbSession* session_ = nullptr;
  static inline bool gtkReady_ = false;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
};

TEST_F(CanvasWebSessionWebKit, OutcomesFromARealOrigin) {
  struct Case {
    const char* what;
    std::string handoffReply;
    std::string pageReply;
    Outcome outcome;
  };
  const std::string html = "Content-Type: text/html\r\n";
  const Case cases[] = {
      {"shown through the hand-off's redirect", LoopbackHttpServer::reply(302, "", "Location: /team/t1/canvas?x=1\r\n"),
       LoopbackHttpServer::reply(200, "<p>canvas</p>", html), {Outcome::shown, {}}},
      {"hand-off refused", LoopbackHttpServer::reply(401, "no", html), "", Outcome::makeFailed("handoff-http-401")},
      {"signed out", LoopbackHttpServer::reply(302, "", "Location: /login\r\n"),
       LoopbackHttpServer::reply(200, "<p>sign in</p>", html), {Outcome::reconnect, {}}},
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
    EXPECT_NE(handoffs[0].find("\r\nAuthorization: Bearer tok-SECRET\r\n"), std::string::npos);
    EXPECT_NE(handoffs[0].find("\r\nX-Client-Type: screensaver\r\n"), std::string::npos);
  }
}

TEST_F(CanvasWebSessionWebKit, TheMainFrameSentOffPolicyReconnects) {
  const std::string html = "Content-Type: text/html\r\n";
  const std::string closed = std::to_string(closedPort());
  struct Case {
    const char* what;
    // The hand-off's redirect and the page, each with {port} for the origin's port.
    std::string handoffLocation;
    std::string page;
    std::vector<Outcome> outcomes;
  };
  const Case cases[] = {
      {"the hand-off sends it to another host", "http://localhost:{port}/team/t1/canvas", "", {{Outcome::reconnect, {}}}},
      {"the hand-off sends it to a host that does not answer", "http://localhost:" + closed + "/team/t1/canvas", "",
       {{Outcome::reconnect, {}}}},
      {"the hand-off sends it to data:", "data:text/html,hi", "", {{Outcome::reconnect, {}}}},
      {"the shown page moves to a host that does not answer", "/team/t1/canvas",
       "<script>setTimeout(function(){location.href='http://localhost:" + closed + "/x'},200)</script>",
       {{Outcome::shown, {}}, {Outcome::reconnect, {}}}},
      {"the hand-off redirects to itself for ever", "/api/auth/webview-handoff?again", "",
       {Outcome::makeUnreachable("NSURLErrorDomain--1007")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string port;
    auto withPort = [&](std::string text) {
      for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}"))
        text.replace(at, 6, port);
      return text;
    };
    LoopbackHttpServer server(false, [&](const std::string& request) {
      if (request.starts_with("GET /api/auth/webview-handoff")) {
        return Reply{LoopbackHttpServer::reply(302, "", "Location: " + withPort(c.handoffLocation) + "\r\n")};
      }
      return Reply{LoopbackHttpServer::reply(200, "<p>canvas</p>" + c.page, html)};
    });
    port = server.baseURL().substr(server.baseURL().rfind(':') + 1);
    EXPECT_EQ(attempt(server.baseURL(), true), c.outcomes);
  }
}

TEST_F(CanvasWebSessionWebKit, AClosedPortIsUnreachable) {
  EXPECT_EQ(attempt("http://127.0.0.1:" + std::to_string(closedPort())),
            std::vector<Outcome>{Outcome::makeUnreachable("NSURLErrorDomain--1004")});
}

}  // namespace
}  // namespace tal::screensaver
