#include "screensaver/view/saver_controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/notifications/sim_notification_center.h"
#include "platform/web/sim_web_engine.h"
#include "screensaver/core/config_file.h"
#include "screensaver/view/saver_log.h"

namespace tal::screensaver {
namespace {

using platform::web::SimPage;
using platform::web::SimWebEngine;
using Reason = SaverController::StopReason;
namespace fs = std::filesystem;

constexpr int64_t kSecond = 1'000'000'000;
const std::string kOrigin = "https://canvas.example.com";
const std::string kGood = R"({"version":1,"baseUrl":"https://canvas.example.com","teamId":"t1","sessionToken":"tok-A"})";
const std::string kGoodB = R"({"version":1,"baseUrl":"https://canvas.example.com","teamId":"t1","sessionToken":"tok-B"})";
const std::string kNoToken = R"({"version":1,"baseUrl":"https://canvas.example.com","teamId":"t1"})";
const std::string kNoTeam = R"({"version":1,"baseUrl":"https://canvas.example.com","sessionToken":"tok-A"})";
const std::string kDemo = R"({"version":2,"mode":"demo","baseUrl":"https://canvas.example.com"})";

// Captures the saver's log lines for one test.
class LogCapture {
 public:
  LogCapture() {
    SaverLog::setSink([this](SaverLog::Level, std::string_view line) {
      std::lock_guard lock(mu_);
      if (!line.starts_with("saver.webview")) lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SaverLog::setSink(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class SaverControllerTest : public ::testing::Test {
 protected:
  SaverControllerTest() {
    char dir[] = "/tmp/saver-controller-XXXXXX";
    home_ = ::mkdtemp(dir);
    fs::create_directories(fs::path(*ConfigFile::url(home_)).parent_path());
    host_->pages[demoURL()] = SimPage{};
  }
  ~SaverControllerTest() override {
    if (controller_) controller_->stop(Reason::deinit);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  void write(const std::string& doc) { std::ofstream(*ConfigFile::url(home_), std::ios::trunc) << doc; }
  static std::string demoURL() { return *CanvasLink::demoURL(*Origin::parse(kOrigin)); }
  std::string handoff(const std::string& doc, DisplayPosition at = {1, 1}) {
    return *CanvasLink::handoffURL(*SaverConfig::decode(doc), at);
  }
  // The hand-off of `doc` redirects to its canvas page, which answers with `page`.
  void serve(const std::string& doc, SimPage page, DisplayPosition at = {1, 1}) {
    const auto config = *SaverConfig::decode(doc);
    const std::string canvas = config.origin.serialized() + CanvasLink::canvasPathAndQuery(config, at);
    host_->pages[handoff(doc, at)] = SimPage::redirecting(canvas);
    host_->pages[canvas] = std::move(page);
  }

  SaverEnvironment environment() {
    return {*main_,
            scheduler_.clock(),
            [this] {
              if (draws_.empty()) return 1.0;
              const double d = draws_.front();
              draws_.erase(draws_.begin());
              return d;
            },
            [this] { return std::optional(home_); },
            defaultCenter_,
            distributed_,
            workspaceCenter_,
            [this] { return reduceMotion_; }};
  }

  SaverController& start(bool preview = false, double width = 1280, double height = 800) {
    controller_ = SaverController::make(base_, card_, environment());
    controller_->setHost(host_);
    controller_->start(preview, width, height, [this] { return position_; });
    return *controller_;
  }
  // Lets every loading view run its page, then delivers what the sessions report.
  void play() {
    scheduler_.runReady();
    for (auto* v : std::vector(host_->views)) v->play();
    scheduler_.runReady();
  }
  std::vector<std::string> loads() {
    std::vector<std::string> out;
    for (const auto& e : std::exchange(host_->events, {}))
      if (e.starts_with("load ") && e != "load about:blank") out.push_back(e.substr(5));
    return out;
  }
  bool skyMoves() { return base_.sky().animates(); }

  base::VirtualScheduler scheduler_;
  std::unique_ptr<base::VirtualQueue> main_ = scheduler_.makeQueue("main");
  std::string home_;
  std::vector<double> draws_;
  bool reduceMotion_ = false;
  std::optional<DisplayPosition> position_ = DisplayPosition{1, 1};
  platform::notifications::SimNotificationCenter defaultCenter_;
  platform::notifications::SimDistributedNotificationCenter distributed_;
  platform::notifications::SimNotificationCenter workspaceCenter_;
  std::shared_ptr<SimWebEngine> host_ = std::make_shared<SimWebEngine>();
  BaseLayerView base_{{1280, 800}, scheduler_.clock(), [] { return 0.5; }, nullptr, nullptr};
  FixItCardView card_{{1280, 800}, [] { return 0.5; }};
  std::shared_ptr<SaverController> controller_;
  LogCapture log_;
};

TEST_F(SaverControllerTest, StartLogsTheRoleTheDisplayAndTheConfiguration) {
  struct Case {
    const char* doc;  // none: no file
    std::optional<DisplayPosition> position;
    std::string line;
    std::optional<SaverProblem> card;
  };
  const Case cases[] = {
      {kGood.c_str(), DisplayPosition{2, 3}, "saver.start: role=live display=2/3 config=ok rotation=medium audio=false",
       std::nullopt},
      {R"({"version":1,"baseUrl":"https://canvas.example.com","teamId":"t1","sessionToken":"tok-A","rotation":"fast","audio":true})",
       std::nullopt, "saver.start: role=live display=unknown config=ok rotation=fast audio=true", std::nullopt},
      {kDemo.c_str(), DisplayPosition{1, 1}, "saver.start: role=live display=1/1 config=demo", std::nullopt},
      {nullptr, DisplayPosition{1, 1}, "saver.start: role=live display=1/1 config=missing", SaverProblem::setup},
      {"{", DisplayPosition{1, 1}, "saver.start: role=live display=1/1 config=malformed", SaverProblem::setup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::error_code ec;
    fs::remove(*ConfigFile::url(home_), ec);
    if (c.doc) write(c.doc);
    position_ = c.position;
    start();
    EXPECT_EQ(log_.take(), std::vector<std::string>{c.line});
    EXPECT_EQ(card_.problem(), c.card);
    controller_->start(false, 1280, 800, nullptr);  // a second start changes nothing
    EXPECT_TRUE(log_.take().empty());
    controller_->stop(Reason::stopAnimation);
    EXPECT_EQ(log_.take(), std::vector<std::string>{"saver.stop: reason=stop-animation"});
  }
}

TEST_F(SaverControllerTest, ShownCanvasHidesTheCardStopsTheSkyAndResetsFailures) {
  write(kGood);
  start();
  EXPECT_EQ(loads(), std::vector<std::string>{handoff(kGood)});
  EXPECT_NE(handoff(kGood).find("display%3D1%26displays%3D1"), std::string::npos);
  const auto& request = host_->views.back()->loads().back();
  EXPECT_EQ(request.timeoutSeconds, 30);
  EXPECT_TRUE(request.ignoresCache);
  EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Authorization", "Bearer tok-A"}, {"X-Client-Type", "screensaver"}}));
  EXPECT_TRUE(skyMoves());
  serve(kGood, SimPage{});
  play();
  EXPECT_EQ(log_.take(), (std::vector<std::string>{
                             "saver.start: role=live display=1/1 config=ok rotation=medium audio=false",
                             "saver.canvas: state=shown"}));
  EXPECT_FALSE(skyMoves());
  EXPECT_TRUE(card_.isHidden());
  EXPECT_EQ(controller_->failures(), 0);
}

TEST_F(SaverControllerTest, FailuresRetryWithCappedRandomisedBackOff) {
  write(kGood);
  serve(kGood, SimPage::answering(503));
  draws_ = {0.5, 1, 1, 1, 1, 1, 1, 0};
  start();
  log_.take();
  std::vector<std::string> lines;
  for (int i = 0; i < 7; ++i) {
    play();
    for (auto& l : log_.take()) lines.push_back(l);
    scheduler_.runFor(600 * kSecond);
  }
  const std::vector<std::string> expected = {
      "saver.canvas: state=failed reason=canvas-http-503 failures=1 retry_in_s=15",
      "saver.demo: state=shown",
      "saver.canvas: state=failed reason=canvas-http-503 failures=2 retry_in_s=60",
      "saver.canvas: state=failed reason=canvas-http-503 failures=3 retry_in_s=120",
      "saver.canvas: state=failed reason=canvas-http-503 failures=4 retry_in_s=240",
      "saver.canvas: state=failed reason=canvas-http-503 failures=5 retry_in_s=480",
      "saver.canvas: state=failed reason=canvas-http-503 failures=6 retry_in_s=600",
      "saver.canvas: state=failed reason=canvas-http-503 failures=7 retry_in_s=600",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(card_.problem(), SaverProblem::serverTrouble);
  ASSERT_NE(controller_->demo(), nullptr);  // the demo stays behind the card

  // A draw of 0 retries at once; the other outcomes map to their cards.
  struct Case {
    SimPage page;
    std::string line;
    SaverProblem card;
  };
  const Case cases[] = {
      {SimPage::answering(404), "saver.canvas: state=failed reason=canvas-http-404 failures=8 retry_in_s=0",
       SaverProblem::teamNotFound},
      {SimPage::failing(platform::web::kURLErrorDomain, -1004),
       "saver.canvas: state=failed reason=NSURLErrorDomain--1004 failures=9 retry_in_s=0", SaverProblem::offline},
  };
  for (const auto& c : cases) {
    serve(kGood, c.page);
    draws_ = {0};
    play();
    EXPECT_EQ(log_.take(), std::vector<std::string>{c.line});
    EXPECT_EQ(card_.problem(), c.card);
  }
}

TEST_F(SaverControllerTest, ARefusedTokenAsksOnceAndPicksUpTheNextToken) {
  write(kGood);
  serve(kGood, SimPage::redirecting(kOrigin + "/login"));
  start();
  play();
  EXPECT_EQ(log_.take(), (std::vector<std::string>{
                             "saver.start: role=live display=1/1 config=ok rotation=medium audio=false",
                             "saver.canvas: state=reconnect",
                             "saver.session: state=requested reason=reconnect"}));
  EXPECT_EQ(distributed_.posted, std::vector<std::string>{std::string(SessionPickup::kNeedsSessionNotification)});
  EXPECT_EQ(card_.problem(), SaverProblem::reconnect);
  ASSERT_NE(controller_->demo(), nullptr);
  EXPECT_EQ(controller_->session(), nullptr);
  loads();

  // The file is read at 2, 5, 10, 20, 40, 70 s and then every 60 s; it still holds the refused token.
  const int64_t t0 = scheduler_.now();
  std::vector<double> reads;
  for (int i = 0; i < 8; ++i) {
    scheduler_.runUntil(scheduler_.nextDue());
    reads.push_back(static_cast<double>(scheduler_.now() - t0) / kSecond);
  }
  EXPECT_EQ(reads, (std::vector<double>{2, 5, 10, 20, 40, 70, 130, 190}));
  EXPECT_TRUE(log_.take().empty());

  write(kGoodB);
  serve(kGoodB, SimPage{});
  scheduler_.runUntil(scheduler_.nextDue());
  EXPECT_EQ(log_.take(), std::vector<std::string>{"saver.session: state=adopted reads=9"});
  EXPECT_TRUE(card_.isHidden());
  EXPECT_EQ(loads(), std::vector<std::string>{handoff(kGoodB)});
  play();
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"saver.demo: state=shown", "saver.canvas: state=shown"}));
  EXPECT_EQ(controller_->demo(), nullptr);

  // The file goes back to the first token, which is refused again: polled again, not asked again.
  write(kGood);
  controller_->refreshDisplay();  // nothing changed: nothing happens
  position_ = DisplayPosition{1, 2};
  serve(kGood, SimPage::redirecting(kOrigin + "/login"), {1, 2});
  serve(kGoodB, SimPage::redirecting(kOrigin + "/login"), {1, 2});
  controller_->refreshDisplay();
  play();
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"saver.display: position=1/2", "saver.canvas: state=reconnect",
                                                   "saver.session: state=requested reason=reconnect"}));
  scheduler_.runFor(2 * kSecond);  // tok-A differs from the refused tok-B: adopted
  EXPECT_EQ(log_.take(), std::vector<std::string>{"saver.session: state=adopted reads=1"});
  play();
  EXPECT_EQ(log_.take(), (std::vector<std::string>{"saver.demo: state=shown", "saver.canvas: state=reconnect"}));
  EXPECT_EQ(distributed_.posted.size(), 2u);  // one per dead token
  scheduler_.runFor(2 * kSecond);
  EXPECT_TRUE(log_.take().empty());  // the loop restarted and the file still holds tok-A
}

TEST_F(SaverControllerTest, AMissingTokenOrTeamShowsItsCardAndPolls) {
  struct Case {
    std::string doc;
    SaverProblem card;
    std::string label;
  };
  const Case cases[] = {{kNoToken, SaverProblem::reconnect, "missing-sessionToken"},
                        {kNoTeam, SaverProblem::setup, "missing-teamId"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    write(c.doc);
    distributed_.posted.clear();
    start();
    EXPECT_EQ(log_.take(), (std::vector<std::string>{"saver.start: role=live display=1/1 config=" + c.label,
                                                     "saver.session: state=requested reason=missing-token"}));
    EXPECT_EQ(card_.problem(), c.card);
    EXPECT_EQ(distributed_.posted.size(), 1u);
    EXPECT_EQ(loads(), std::vector<std::string>{demoURL()});
    write(kGood);
    scheduler_.runFor(2 * kSecond);
    EXPECT_EQ(log_.take(), std::vector<std::string>{"saver.session: state=adopted reads=1"});
    EXPECT_EQ(loads(), std::vector<std::string>{handoff(kGood)});
    controller_->stop(Reason::stopAnimation);
    log_.take();
  }
}

TEST_F(SaverControllerTest, DemoModeRetriesTheDemoAndNeverAsksForASession) {
  write(kDemo);
  host_->pages[demoURL()] = SimPage::answering(500);
  draws_ = {1, 1};
  start();
  play();
  EXPECT_EQ(log_.take(), (std::vector<std::string>{
                             "saver.start: role=live display=1/1 config=demo",
                             "saver.demo: state=failed outcome=failed(\"canvas-http-500\") failures=1 retry_in_s=30"}));
  position_ = DisplayPosition{2, 2};
  controller_->refreshDisplay();  // ignored in demo mode
  host_->pages[demoURL()] = SimPage{};
  scheduler_.runFor(30 * kSecond);
  play();
  EXPECT_EQ(log_.take(), std::vector<std::string>{"saver.demo: state=shown"});
  EXPECT_EQ(controller_->failures(), 0);
  EXPECT_FALSE(skyMoves());
  EXPECT_TRUE(distributed_.posted.empty());
  EXPECT_EQ(controller_->session(), nullptr);
}

TEST_F(SaverControllerTest, ADemoFailingBehindACardIsLoggedNotRetried) {
  write(R"({"version":9,"baseUrl":"https://canvas.example.com"})");
  host_->pages[demoURL()] = SimPage::failing(platform::web::kURLErrorDomain, -1009);
  start();
  play();
  EXPECT_EQ(log_.take(),
            (std::vector<std::string>{"saver.start: role=live display=1/1 config=unsupported-version",
                                      "saver.demo: state=failed outcome=unreachable(\"NSURLErrorDomain--1009\")"}));
  EXPECT_EQ(scheduler_.pending(), 0u);
  EXPECT_EQ(card_.problem(), SaverProblem::setup);
}

TEST_F(SaverControllerTest, AnInvalidDisplayPositionOpensNothingUntilTheDisplayChanges) {
  write(kGood);
  position_ = DisplayPosition{1, 17};
  start();
  EXPECT_EQ(log_.take(), std::vector<std::string>{
                             "saver.start: role=live display=1/17 config=ok rotation=medium audio=false"});
  EXPECT_TRUE(loads().empty());
  EXPECT_TRUE(card_.isHidden());
  EXPECT_TRUE(skyMoves());
  EXPECT_EQ(scheduler_.pending(), 0u);

  // A screen change reaches the controller through the default centre.
  position_ = DisplayPosition{2, 2};
  defaultCenter_.post(SaverNotifications::kScreenParametersDidChange);
  scheduler_.runReady();
  EXPECT_EQ(log_.take(), std::vector<std::string>{"saver.display: position=2/2"});
  EXPECT_EQ(loads(), std::vector<std::string>{handoff(kGood, {2, 2})});
}

TEST_F(SaverControllerTest, ADisplayChangeRetriesAtOnceKeepingTheFailureCount) {
  write(kGood);
  serve(kGood, SimPage::answering(503));
  start();
  play();
  EXPECT_EQ(controller_->failures(), 1);
  log_.take();
  loads();
  position_ = DisplayPosition{1, 2};
  defaultCenter_.post(SaverNotifications::kWindowDidChangeScreen);
  scheduler_.runReady();
  EXPECT_EQ(log_.take(), std::vector<std::string>{"saver.display: position=1/2"});
  EXPECT_EQ(loads(), std::vector<std::string>{handoff(kGood, {1, 2})});
  EXPECT_EQ(controller_->failures(), 1);
  EXPECT_EQ(card_.problem(), SaverProblem::serverTrouble);
  scheduler_.runFor(600 * kSecond);  // the cancelled retry opens nothing more
  EXPECT_TRUE(loads().empty());
}

TEST_F(SaverControllerTest, NativeOnlyRolesShowOnlyTheCard) {
  struct Case {
    bool preview;
    double width, height;
    bool observesWillStop;
  };
  const Case cases[] = {{true, 1280, 800, false},
                        {false, 399.5, 800, true},
                        {false, 1280, 0, true},
                        {false, std::numeric_limits<double>::infinity(), 800, true}};
  write(kNoToken);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.preview << " " << c.width << "x" << c.height);
    start(c.preview, c.width, c.height);
    EXPECT_EQ(log_.take(), std::vector<std::string>{
                               "saver.start: role=native-only display=unknown config=missing-sessionToken"});
    EXPECT_EQ(card_.problem(), SaverProblem::reconnect);
    EXPECT_EQ(distributed_.observerCount(SaverNotifications::kWillStop), c.observesWillStop ? 1u : 0u);
    EXPECT_FALSE(skyMoves());
    EXPECT_EQ(host_->viewsMade, 0u);
    EXPECT_TRUE(distributed_.posted.empty());
    EXPECT_EQ(scheduler_.pending(), 0u);
    controller_->stop(Reason::stopAnimation);
    log_.take();
  }
}

TEST_F(SaverControllerTest, WillStopStopsTheRun) {
  write(kGood);
  start();
  log_.take();
  distributed_.postNotification(SaverNotifications::kWillStop);
  scheduler_.runReady();
  EXPECT_EQ(log_.take(), std::vector<std::string>{"saver.stop: reason=willstop"});
  EXPECT_FALSE(controller_->isRunning());
  EXPECT_EQ(distributed_.observerCount(SaverNotifications::kWillStop), 0u);
}

TEST_F(SaverControllerTest, ReducedMotionStopsAndRestartsTheSky) {
  write(kGood);
  position_ = std::nullopt;
  start();
  EXPECT_TRUE(skyMoves());
  reduceMotion_ = true;
  workspaceCenter_.post(SaverNotifications::kDisplayOptionsDidChange);
  scheduler_.runReady();
  EXPECT_FALSE(skyMoves());
  reduceMotion_ = false;
  workspaceCenter_.post(SaverNotifications::kDisplayOptionsDidChange);
  scheduler_.runReady();
  EXPECT_TRUE(skyMoves());
}

TEST_F(SaverControllerTest, StopResetsEverythingAndLogsOnlyWhenRunning) {
  auto controller = SaverController::make(base_, card_, environment());
  controller->stop(Reason::stopAnimation);
  EXPECT_TRUE(log_.take().empty());

  write(kNoToken);
  start();
  log_.take();
  controller_->stop(Reason::deinit);
  EXPECT_EQ(log_.take(), std::vector<std::string>{"saver.stop: reason=deinit"});
  EXPECT_FALSE(base_.sky().isBuilt());
  EXPECT_FALSE(skyMoves());
  EXPECT_EQ(controller_->demo(), nullptr);
  EXPECT_EQ(controller_->display(), std::nullopt);
  EXPECT_EQ(defaultCenter_.observerCount(), 0u);
  EXPECT_EQ(workspaceCenter_.observerCount(), 0u);
  EXPECT_TRUE(host_->views.empty());
  scheduler_.runFor(3600 * kSecond);  // the pick-up loop is gone
  EXPECT_TRUE(log_.take().empty());

  // A new run asks again for the same missing token.
  start();
  EXPECT_EQ(log_.take().back(), "saver.session: state=requested reason=missing-token");
  EXPECT_EQ(distributed_.posted.size(), 2u);
}

TEST_F(SaverControllerTest, OutcomesOfAClosedSessionAreIgnoredAndAGoneControllerIsNotTouched) {
  write(kGood);
  serve(kGood, SimPage::answering(503));
  start();
  play();  // failed: a retry is pending
  log_.take();
  controller_.reset();
  scheduler_.runFor(3600 * kSecond);
  EXPECT_TRUE(log_.take().empty());
}

}  // namespace
}  // namespace tal::screensaver
