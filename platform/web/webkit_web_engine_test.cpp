// The WebKitGTK web view under a private Xvfb, against a loopback origin.
#include "platform/web/webkit_web_engine.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/net/testing/loopback_http_server.h"
#include "platform/workspace/testing/xvfb_session.h"

namespace platform::web {
namespace {

using platform::net::testing::LoopbackHttpServer;

struct Recorder final : WebViewDelegate {
  std::vector<std::string> events;
  bool done = false;
  PolicyDecision decidePolicy(WebView&, const NavigationAction& a) override {
    static const char* const kTargets[] = {" main", " sub", " window", " any"};
    events.push_back("action " + a.url.value_or("") + kTargets[static_cast<int>(a.target)]);
    return PolicyDecision::allow;
  }
  PolicyDecision decidePolicy(WebView&, const NavigationResponse& r) override {
    if (r.forMainFrame) events.push_back("response " + std::to_string(r.httpStatus.value_or(0)));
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
  void contentProcessDidTerminate(WebView&) override {
    events.push_back("terminated");
    done = true;
  }
};

bool spin(const std::function<bool()>& until, int seconds = 30) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!until()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

class WebKitWebEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    session_ = platform::workspace::testing::XvfbSession::start(false, &why).release();
    if (!session_) return;
    ::setenv("DISPLAY", session_->display().c_str(), 1);
    gtkReady_ = gtk_init_check(nullptr, nullptr);
  }
  void SetUp() override {
    if (!session_ || !gtkReady_) GTEST_SKIP() << "no X server for GTK";
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 320, 240);
    overlay_ = gtk_overlay_new();
    GtkWidget* host = gtk_drawing_area_new();
    g_signal_connect(host, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                       cairo_set_source_rgb(cr, 0, 0.5, 0);  // the coloured host under the page
                       cairo_paint(cr);
                       return FALSE;
                     }),
                     nullptr);
    gtk_container_add(GTK_CONTAINER(overlay_), host);
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show_all(window_);
  }
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    spin([] { return !g_main_context_pending(nullptr); }, 2);
  }
  static inline platform::workspace::testing::XvfbSession* session_ = nullptr;
  static inline bool gtkReady_ = false;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
};

std::string titleOf(WebView& view) {
  const char* title = webkit_web_view_get_title(WebKitWebEngine::nativeView(view));
  return title ? title : "";
}

TEST_F(WebKitWebEngineTest, LoadsReportInOrderAndThePageIsPinnedVisible) {
  const std::string page =
      "<html><head><script>"
      "var seen='none';document.addEventListener('visibilitychange',function(){seen='changed';});"
      "function report(extra){document.title=document.visibilityState+' '+document.hidden+' '+seen+' '+extra;}"
      "window.onload=function(){var w=window.open('about:blank');"
      "var media=navigator.mediaDevices&&navigator.mediaDevices.getUserMedia;"
      "if(!media){report((w===null)+' nomedia');return;}"
      "navigator.mediaDevices.getUserMedia({audio:true}).then(function(){report((w===null)+' granted');},"
      "function(e){report((w===null)+' denied');});};"
      "</script></head><body style='background:transparent'>hello</body></html>";
  LoopbackHttpServer server(false, [&](const std::string& request) {
    if (request.starts_with("GET /start ")) return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(302, "", "Location: /page\r\n")};
    return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(200, page, "Content-Type: text/html\r\n")};
  });
  WebKitWebEngine engine(overlay_);
  const char* pin =
      "(function(){try{var d=document;var pin=function(k,v){Object.defineProperty(d,k,{configurable:true,"
      "enumerable:true,get:function(){return v;}});};pin('hidden',false);pin('visibilityState','visible');"
      "var stop=function(e){e.stopImmediatePropagation();};window.addEventListener('visibilitychange',stop,true);"
      "}catch(e){}})();";
  auto view = engine.makeWebView({GatedMedia::all, pin});
  Recorder recorder;
  view->setDelegate(&recorder);
  EXPECT_TRUE(view->setDrawsBackground(false));
  view->load({server.baseURL() + "/start", {{"Authorization", "Bearer tok"}}, 30, true});
  ASSERT_TRUE(spin([&] { return recorder.done; })) << ::testing::PrintToString(recorder.events);
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"action " + server.baseURL() + "/start main",
                                                       "action " + server.baseURL() + "/page main", "response 200",
                                                       "finish"}));
  EXPECT_EQ(view->url(), server.baseURL() + "/page");
  // Visible while hidden, no visibility event, no window, no microphone.
  ASSERT_TRUE(spin([&] { return titleOf(*view).starts_with("visible"); }, 20)) << titleOf(*view);
  EXPECT_EQ(titleOf(*view), "visible false none true denied");

  // Hidden now: the page still reads itself visible and heard no visibility change.
  gtk_widget_hide(window_);
  std::string seen;
  webkit_web_view_evaluate_javascript(
      WebKitWebEngine::nativeView(*view), "document.visibilityState + ' ' + document.hidden + ' ' + seen", -1,
      nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer out) {
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        char* text = value ? jsc_value_to_string(value) : nullptr;
        *static_cast<std::string*>(out) = text ? text : "<error>";
        g_free(text);
        if (value) g_object_unref(value);
      },
      &seen);
  ASSERT_TRUE(spin([&] { return !seen.empty(); }, 20));
  EXPECT_EQ(seen, "visible false none");

  recorder.done = false;
  webkit_web_view_terminate_web_process(WebKitWebEngine::nativeView(*view));
  ASSERT_TRUE(spin([&] { return recorder.done; }));
  EXPECT_EQ(recorder.events.back(), "terminated");
  const auto start = server.requests("GET /start ");
  ASSERT_FALSE(start.empty()) << ::testing::PrintToString(server.requests());
  EXPECT_NE(start[0].find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos) << start[0];
}

TEST_F(WebKitWebEngineTest, ThePageIsDrawnInTheHostWindow) {
  const std::string page =
      "<html><body style='margin:0;background:transparent'>"
      "<div style='position:absolute;left:0;top:0;width:100px;height:100px;background:#ff0000'></div>"
      "</body></html>";
  LoopbackHttpServer server(false, [&](const std::string&) {
    return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(200, page, "Content-Type: text/html\r\n")};
  });
  auto pixel = [&](int x, int y) {
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gtk_widget_get_window(window_), x, y, 1, 1);
    if (!shot) return std::array<int, 3>{-1, -1, -1};
    const guchar* p = gdk_pixbuf_get_pixels(shot);
    std::array<int, 3> rgb{p[0], p[1], p[2]};
    g_object_unref(shot);
    return rgb;
  };
  EXPECT_TRUE(spin([&] { return pixel(250, 200) == std::array<int, 3>{0, 128, 0}; }, 10));  // the host alone
  WebKitWebEngine engine(overlay_);
  auto view = engine.makeWebView({GatedMedia::all, ""});
  Recorder recorder;
  view->setDelegate(&recorder);
  ASSERT_TRUE(view->setDrawsBackground(false));
  view->load({server.baseURL() + "/", {}, 30, true});
  ASSERT_TRUE(spin([&] { return recorder.done; }));
  ASSERT_EQ(recorder.events.back(), "finish");
  // The window as the X server holds it: the page's red box where the page paints.
  EXPECT_TRUE(spin([&] { return pixel(50, 50) == std::array<int, 3>{255, 0, 0}; }, 20))
      << pixel(50, 50)[0] << "," << pixel(50, 50)[1] << "," << pixel(50, 50)[2];
  // Where the page leaves its background transparent the host does not show through: WebKitGTK,
  // drawing without acceleration, copies its backing store onto the window in place of what the
  // host drew (it does not blend), so the page's clear pixels land as they are and X shows them
  // black. A visual with alpha and an app-paintable toplevel change nothing; the same page rendered
  // off screen and painted over the host does show the host, but there WebKit takes the page for
  // hidden and holds back its timers and media requests.
  EXPECT_TRUE(spin([&] { return pixel(250, 200) == std::array<int, 3>{0, 0, 0}; }, 20))
      << pixel(250, 200)[0] << "," << pixel(250, 200)[1] << "," << pixel(250, 200)[2];
}

TEST_F(WebKitWebEngineTest, TheBearerStaysWithinItsOrigin) {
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
  WebKitWebEngine engine(overlay_);
  auto view = engine.makeWebView({GatedMedia::all, ""});
  Recorder recorder;
  view->setDelegate(&recorder);
  view->load({first.baseURL() + "/start", {{"Authorization", "Bearer tok"}, {"X-Client-Type", "screensaver"}}, 30, true});
  ASSERT_TRUE(spin([&] { return recorder.done; }));
  EXPECT_EQ(recorder.events.back(), "finish");
  const auto sent = first.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) EXPECT_NE(r.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos) << r;
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].find("Authorization:"), std::string::npos) << other.requests()[0];
}

TEST_F(WebKitWebEngineTest, ARequestThatGetsNoAnswerTimesOut) {
  LoopbackHttpServer server(false, [](const std::string&) { return LoopbackHttpServer::Reply{"", true}; });
  WebKitWebEngine engine(overlay_);
  auto view = engine.makeWebView({GatedMedia::all, ""});
  Recorder recorder;
  view->setDelegate(&recorder);
  view->load({server.baseURL() + "/", {}, 1, true});
  ASSERT_TRUE(spin([&] { return recorder.done; }, 20));
  spin([] { return false; }, 1);  // nothing more: the engine's own cancellation is not reported
  EXPECT_EQ(recorder.events, (std::vector<std::string>{"action " + server.baseURL() + "/ main",
                                                       "fail NSURLErrorDomain -1001"}));
}

TEST_F(WebKitWebEngineTest, HttpsTrustsOnlyTheCertificateItIsGiven) {
  LoopbackHttpServer server(true, [](const std::string&) {
    return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(200, "<p>secure</p>", "Content-Type: text/html\r\n")};
  });
  ASSERT_TRUE(server.baseURL().starts_with("https://127.0.0.1:"));
  struct Case {
    bool trusted;
    std::string last;
  };
  for (const auto& c : {Case{false, "fail NSURLErrorDomain -1200"}, Case{true, "finish"}}) {
    SCOPED_TRACE(c.trusted);
    WebKitWebEngine engine(overlay_);
    if (c.trusted) {
      ASSERT_TRUE(engine.trustCertificate(server.certificatePem(), "127.0.0.1"));
    }
    auto view = engine.makeWebView({GatedMedia::all, ""});
    Recorder recorder;
    view->setDelegate(&recorder);
    view->load({server.baseURL() + "/", {}, 30, true});
    ASSERT_TRUE(spin([&] { return recorder.done; }));
    EXPECT_EQ(recorder.events.back(), c.last) << ::testing::PrintToString(recorder.events);
  }
  EXPECT_FALSE(WebKitWebEngine(overlay_).trustCertificate("not a certificate", "127.0.0.1"));
}

TEST_F(WebKitWebEngineTest, NavigationsSayWhichFrameTheyTargetWhereTheViewCanTell) {
  const std::string html = "Content-Type: text/html\r\n";
  LoopbackHttpServer other(false, [&](const std::string&) {
    return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(200, "<p>other</p>", html)};
  });
  LoopbackHttpServer server(false, [&](const std::string& request) {
    auto to = [](const std::string& where) {
      return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(302, "", "Location: " + where + "\r\n")};
    };
    if (request.starts_with("GET /start ")) return to("/page");
    if (request.starts_with("GET /frame-start ")) return to("/frame");
    if (request.starts_with("GET /leave ")) return to(other.baseURL() + "/elsewhere");
    if (request.starts_with("GET /page ")) {
      // A sub-frame that redirects, then the page leaving through a redirect of its own.
      return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(
          200,
          "<iframe src='/frame-start' onload='setTimeout(function(){location.href=\"/leave\"},100)'></iframe>",
          html)};
    }
    return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(200, "<p>frame</p>", html)};
  });
  WebKitWebEngine engine(overlay_);
  auto view = engine.makeWebView({GatedMedia::all, ""});
  Recorder recorder;
  view->setDelegate(&recorder);
  view->load({server.baseURL() + "/start", {}, 30, true});
  const std::string gone = "action " + other.baseURL() + "/elsewhere main";
  ASSERT_TRUE(spin([&] { return std::find(recorder.events.begin(), recorder.events.end(), gone) != recorder.events.end(); }))
      << ::testing::PrintToString(recorder.events);
  std::vector<std::string> actions;
  for (const auto& e : recorder.events)
    if (e.starts_with("action ")) actions.push_back(e);
  const std::string base = "action " + server.baseURL();
  // The page's own navigations cannot be told from a frame's; their redirects can.
  EXPECT_EQ(actions, (std::vector<std::string>{base + "/start main", base + "/page main", base + "/frame-start any",
                                               base + "/frame sub", base + "/leave any", gone}));
}

TEST_F(WebKitWebEngineTest, AFailedMainFrameLoadNamesItsTarget) {
  const std::string html = "Content-Type: text/html\r\n";
  struct Case {
    const char* what;
    std::string location;
    std::vector<std::string> last;  // the events after the first action
  };
  const Case cases[] = {
      // WebKit follows no redirect to data: and asks nothing: the target is told at the failure.
      {"a redirect to data:", "data:text/html,hi", {"action data:text/html,hi main", "fail WebKitPolicyError 103"}},
      // WebKit gives up after 20 redirects with an error of no domain.
      {"a redirect loop", "/start", {"fail NSURLErrorDomain -1007"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackHttpServer server(false, [&](const std::string&) {
      return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(302, "", "Location: " + c.location + "\r\n")};
    });
    WebKitWebEngine engine(overlay_);
    auto view = engine.makeWebView({GatedMedia::all, ""});
    Recorder recorder;
    view->setDelegate(&recorder);
    view->load({server.baseURL() + "/start", {}, 30, true});
    ASSERT_TRUE(spin([&] { return recorder.done; })) << ::testing::PrintToString(recorder.events);
    ASSERT_GE(recorder.events.size(), c.last.size());
    EXPECT_EQ(std::vector<std::string>(recorder.events.end() - c.last.size(), recorder.events.end()), c.last)
        << ::testing::PrintToString(recorder.events);
  }
}

TEST_F(WebKitWebEngineTest, APageThatTakesMemoryWithoutEndLosesItsProcess) {
  // It takes 64 MB at a time, up to well past the limit, so that without a limit it would only sit there.
  const std::string page =
      "<html><body><script>var keep=[],total=0;function grow(){if(total>=" +
      std::to_string(WebKitWebEngine::kWebProcessMemoryLimitMB * 5 / 3) +
      ")return;var a=new Uint8Array(64<<20);a.fill(1);keep.push(a);total+=64;setTimeout(grow,0);}grow();"
      "</script></body></html>";
  LoopbackHttpServer server(false, [&](const std::string&) {
    return LoopbackHttpServer::Reply{LoopbackHttpServer::reply(200, page, "Content-Type: text/html\r\n")};
  });
  WebKitWebEngine engine(overlay_);
  auto view = engine.makeWebView({GatedMedia::all, ""});
  Recorder recorder;
  view->setDelegate(&recorder);
  WebKitWebProcessTerminationReason reason = WEBKIT_WEB_PROCESS_CRASHED;
  g_signal_connect(WebKitWebEngine::nativeView(*view), "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer out) {
                     *static_cast<WebKitWebProcessTerminationReason*>(out) = r;
                   }),
                   &reason);
  view->load({server.baseURL() + "/", {}, 30, true});
  ASSERT_TRUE(spin([&] { return !recorder.events.empty() && recorder.events.back() == "terminated"; }, 240))
      << ::testing::PrintToString(recorder.events);
  EXPECT_EQ(reason, WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT);
}

TEST_F(WebKitWebEngineTest, ViewsArePassiveAndKeepNothing) {
  WebKitWebEngine engine(overlay_);
  struct Case {
    GatedMedia gated;
    WebKitAutoplayPolicy autoplay;
  };
  for (const Case& c : {Case{GatedMedia::none, WEBKIT_AUTOPLAY_ALLOW},
                        Case{GatedMedia::audio, WEBKIT_AUTOPLAY_ALLOW_WITHOUT_SOUND},
                        Case{GatedMedia::all, WEBKIT_AUTOPLAY_DENY}}) {
    auto view = engine.makeWebView({c.gated, ""});
    WebKitWebView* native = WebKitWebEngine::nativeView(*view);
    EXPECT_EQ(webkit_website_policies_get_autoplay_policy(webkit_web_view_get_website_policies(native)), c.autoplay);
    EXPECT_TRUE(webkit_web_view_is_ephemeral(native));
    WebKitSettings* settings = webkit_web_view_get_settings(native);
    EXPECT_FALSE(webkit_settings_get_javascript_can_open_windows_automatically(settings));
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(settings), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    EXPECT_FALSE(view->setWindowOcclusionDetection(false));  // WebKitGTK has no such setting
    // Never the keyboard's: not even when asked.
    gtk_widget_grab_focus(GTK_WIDGET(native));
    EXPECT_FALSE(gtk_widget_get_can_focus(GTK_WIDGET(native)));
    EXPECT_FALSE(gtk_widget_has_focus(GTK_WIDGET(native)));
  }
}

}  // namespace
}  // namespace platform::web
