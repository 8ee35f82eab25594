#include "screensaver/view/canvas_web_session.h"

#include <gtest/gtest.h>

#include "platform/web/sim_web_engine.h"
#include "screensaver/view/saver_log.h"

namespace tal::screensaver {
namespace {

using platform::web::GatedMedia;
using platform::web::NavigationAction;
using platform::web::NavigationResponse;
using platform::web::PolicyDecision;
using platform::web::SimPage;
using platform::web::SimWebEngine;
using platform::web::SimWebView;
using platform::web::WebError;
using Outcome = CanvasWebSession::Outcome;
using Target = NavigationAction::Target;

const std::string kOrigin = "https://canvas.example.com";
const std::string kHandoff = kOrigin + "/api/auth/webview-handoff?redirect=%2Fteam%2Ft1%2Fcanvas";
const std::string kPage = kOrigin + "/team/t1/canvas?rotation=medium";

class CanvasWebSessionTest : public ::testing::Test {
 protected:
  base::VirtualScheduler scheduler_;
  std::unique_ptr<base::VirtualQueue> queue_ = scheduler_.makeQueue("main");
  SimWebEngine engine_;
  std::vector<Outcome> heard_;

  std::shared_ptr<CanvasWebSession> session() {
    auto s = CanvasWebSession::make(NavigationPolicy(*Origin::parse(kOrigin), "t1"),
                                    CanvasWebSession::handoffRequest(kHandoff, "tok-SECRET"), GatedMedia::none, *queue_);
    s->onOutcome = [this](const Outcome& o) { heard_.push_back(o); };
    return s;
  }
  SimWebView& view() { return *engine_.views.back(); }
  std::vector<Outcome> run() {
    scheduler_.runUntilIdle();
    return std::exchange(heard_, {});
  }
};

TEST_F(CanvasWebSessionTest, LoadsEndTheWayThePartSays) {
  struct Case {
    const char* what;
    std::map<std::string, SimPage> pages;
    std::vector<Outcome> outcomes;
  };
  const Case cases[] = {
      {"shown through the hand-off's redirect",
       {{kHandoff, SimPage::redirecting(kPage)}, {kPage, SimPage{}}},
       {{Outcome::shown, {}}}},
      {"the hand-off answers 401", {{kHandoff, SimPage::answering(401)}}, {Outcome::makeFailed("handoff-http-401")}},
      {"the hand-off answers without HTTP", {{kHandoff, SimPage::notHttp()}}, {Outcome::makeFailed("handoff-http-0")}},
      {"a sign-in page on the origin",
       {{kHandoff, SimPage::redirecting(kOrigin + "/login")}},
       {{Outcome::reconnect, {}}}},  // the policy interruption after the cancel is not a failure
      {"another origin", {{kHandoff, SimPage::redirecting("https://evil.example/team/t1/canvas")}}, {{Outcome::reconnect, {}}}},
      {"no such team", {{kHandoff, SimPage::redirecting(kPage)}, {kPage, SimPage::answering(404)}}, {{Outcome::notFound, {}}}},
      {"server trouble",
       {{kHandoff, SimPage::redirecting(kPage)}, {kPage, SimPage::answering(503)}},
       {Outcome::makeFailed("canvas-http-503")}},
      {"a page that cannot be shown",
       {{kHandoff, SimPage::redirecting(kPage)}, {kPage, SimPage::answering(204, false)}},
       {Outcome::makeFailed("unshowable-response")}},
      {"no network",
       {{kHandoff, SimPage::failing("NSURLErrorDomain", -1009)}},
       {Outcome::makeUnreachable("NSURLErrorDomain--1009")}},
      {"another domain's failure",
       {{kHandoff, SimPage::failing("WebKitErrorDomain", 101)}},
       {Outcome::makeFailed("WebKitErrorDomain-101")}},
      {"a cancelled load", {{kHandoff, SimPage::failing("NSURLErrorDomain", -999)}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    engine_.pages = c.pages;
    auto s = session();
    s->start(engine_);
    view().play();
    EXPECT_TRUE(heard_.empty());  // never inside a web-view callback
    EXPECT_EQ(run(), c.outcomes);
  }
}

TEST_F(CanvasWebSessionTest, ShownOnceButATerminalOutcomeStillFollows) {
  engine_.pages = {{kHandoff, SimPage::redirecting(kPage)}, {kPage, SimPage{}}};
  auto s = session();
  s->start(engine_);
  view().play();
  view().finish();  // the page reloads itself
  EXPECT_EQ(run(), (std::vector<Outcome>{{Outcome::shown, {}}}));
  view().terminateContentProcess();
  view().fail({"NSURLErrorDomain", -1004});
  EXPECT_EQ(run(), (std::vector<Outcome>{Outcome::makeFailed("web-content-terminated")}));
  // Once ended, every decision is a cancel.
  EXPECT_EQ(view().act({kPage, Target::mainFrame, false}), PolicyDecision::cancel);
}

TEST_F(CanvasWebSessionTest, OnlyTheFirstTerminalEventCounts) {
  auto s = session();
  s->start(engine_);
  EXPECT_EQ(view().respond({true, kPage, 503, true}), PolicyDecision::cancel);
  view().fail({"NSURLErrorDomain", -1009});
  view().terminateContentProcess();
  EXPECT_EQ(run(), (std::vector<Outcome>{Outcome::makeFailed("canvas-http-503")}));
}

TEST_F(CanvasWebSessionTest, TearDownSilencesAndReleasesTheView) {
  auto s = session();
  s->start(engine_);
  SimWebView& v = view();
  v.fail({"NSURLErrorDomain", -1009});
  s->tearDown();
  EXPECT_TRUE(run().empty());  // torn down before the delivery ran
  EXPECT_EQ(s->webView(), nullptr);
  EXPECT_TRUE(engine_.views.empty());  // the session let go of it
  s->tearDown();  // again: harmless

  // A callback from a view that is not the session's own is answered with cancel and nothing else.
  auto first = session();
  first->start(engine_);
  auto second = session();
  second->start(engine_);
  EXPECT_EQ(first->decidePolicy(view(), NavigationAction{kPage, Target::mainFrame, false}), PolicyDecision::cancel);
  EXPECT_EQ(first->decidePolicy(view(), NavigationResponse{true, kPage, 200, true}), PolicyDecision::cancel);
  first->didFail(view(), {"NSURLErrorDomain", -1009});
  first->contentProcessDidTerminate(view());
  EXPECT_TRUE(run().empty());
  EXPECT_FALSE(first->ended());

  // A session that is gone delivers nothing either.
  auto lost = session();
  lost->start(engine_);
  view().fail({"NSURLErrorDomain", -1001});
  lost.reset();
  EXPECT_TRUE(run().empty());
}

TEST_F(CanvasWebSessionTest, StartMakesAPassiveViewAndTearDownBlanksIt) {
  auto s = session();
  s->start(engine_);
  SimWebView* v = &view();
  ASSERT_EQ(v->loads().size(), 1u);
  EXPECT_EQ(v->delegate(), s.get());
  EXPECT_TRUE(v->inHost());
  EXPECT_EQ(v->configuration().userScript, VisibilityPinScript::source);
  EXPECT_EQ(v->configuration().gestureGatedMedia, GatedMedia::none);
  EXPECT_EQ(v->drawsBackground(), false);
  const auto& request = v->loads()[0];
  EXPECT_EQ(request.url, kHandoff);
  EXPECT_EQ(request.timeoutSeconds, 30);
  EXPECT_TRUE(request.ignoresCache);
  EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Authorization", "Bearer tok-SECRET"}, {"X-Client-Type", "screensaver"}}));
  engine_.events.clear();
  s->tearDown();
  EXPECT_EQ(engine_.events, (std::vector<std::string>{"delegate none", "stop", "load about:blank", "leave host",
                                                      "scripts removed"}));
}

TEST_F(CanvasWebSessionTest, StartsOnceAndNeverAfterTearDown) {
  std::vector<std::string> lines;
  SaverLog::setSink([&](SaverLog::Level, std::string_view l) { lines.emplace_back(l); });
  auto s = session();
  s->start(engine_);
  s->start(engine_);
  EXPECT_EQ(engine_.viewsMade, 1u);
  EXPECT_EQ(view().loads().size(), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{"saver.webview: transparent=true occlusion_detection_off=false"});
  engine_.drawsBackgroundSetting = false;
  auto late = session();
  late->tearDown();
  late->start(engine_);
  EXPECT_EQ(engine_.viewsMade, 1u);
  auto bare = session();
  bare->start(engine_);
  EXPECT_EQ(lines.back(), "saver.webview: transparent=false occlusion_detection_off=false");
  SaverLog::setSink(nullptr);
  for (const auto& l : lines) EXPECT_EQ(l.find("tok-SECRET"), std::string::npos);
}

TEST_F(CanvasWebSessionTest, PassiveDecisionsReportNothing) {
  auto s = session();
  s->start(engine_);
  struct Case {
    NavigationAction action;
    PolicyDecision decision;
  };
  const Case cases[] = {
      {{kPage, Target::mainFrame, true}, PolicyDecision::cancel},                      // a download
      {{kPage, Target::newWindow, false}, PolicyDecision::cancel},                     // a new window
      {{"http://ads.example/frame", Target::subFrame, false}, PolicyDecision::cancel},  // http under https
      {{"https://player.example/embed", Target::subFrame, false}, PolicyDecision::allow},
      {{"data:text/html,hi", Target::subFrame, false}, PolicyDecision::allow},
      {{"about:blank", Target::subFrame, false}, PolicyDecision::allow},
      {{"blob:https://canvas.example.com/1", Target::subFrame, false}, PolicyDecision::allow},
      {{kPage, Target::mainFrame, false}, PolicyDecision::allow},
      // A navigation whose frame is not known: allowed by either rule, else cancelled, never a reconnect.
      {{kPage, Target::anyFrame, false}, PolicyDecision::allow},
      {{"https://player.example/embed", Target::anyFrame, false}, PolicyDecision::allow},
      {{"http://ads.example/frame", Target::anyFrame, false}, PolicyDecision::cancel},
      {{"ftp://canvas.example.com/x", Target::anyFrame, false}, PolicyDecision::cancel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s->decidePolicy(view(), c.action), c.decision) << c.action.url.value_or("");
  }
  EXPECT_EQ(view().respond({false, "https://player.example/x.bin", 200, false}), PolicyDecision::cancel);
  EXPECT_EQ(view().respond({false, "https://player.example/embed", 200, true}), PolicyDecision::allow);
  EXPECT_TRUE(run().empty());
  EXPECT_FALSE(s->ended());
}

TEST_F(CanvasWebSessionTest, DemoSessionAndOutcomeTexts) {
  auto demo = CanvasWebSession::demo(*Origin::parse("http://localhost:8080"), *queue_);
  ASSERT_NE(demo, nullptr);
  demo->start(engine_);
  EXPECT_EQ(view().loads()[0].url, "http://localhost:8080/cast/demo");
  EXPECT_TRUE(view().loads()[0].headers.empty());
  EXPECT_EQ(view().configuration().gestureGatedMedia, GatedMedia::audio);
  EXPECT_EQ(demo->policy(), NavigationPolicy::demo(*Origin::parse("http://localhost:8080")));

  EXPECT_EQ(Outcome::makeUnreachable("NSURLErrorDomain--1009").description(),
            "unreachable(\"NSURLErrorDomain--1009\")");
  EXPECT_EQ(Outcome::makeFailed("canvas-http-503").description(), "failed(\"canvas-http-503\")");
  EXPECT_EQ((Outcome{Outcome::notFound, {}}).description(), "notFound");
  EXPECT_EQ((Outcome{Outcome::shown, {}}).description(), "shown");
  EXPECT_EQ((Outcome{Outcome::reconnect, {}}).description(), "reconnect");
  EXPECT_NE(Outcome::makeFailed("a"), Outcome::makeFailed("b"));
}

}  // namespace
}  // namespace tal::screensaver
