#include "screensaver/view/talvane_screen_saver_view.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/display/sim_display_server.h"
#include "platform/notifications/sim_notification_center.h"
#include "platform/web/sim_web_engine.h"
#include "screensaver/core/config_file.h"
#include "screensaver/view/saver_log.h"

namespace tal::screensaver {
namespace {

using platform::display::SimDisplayServer;
namespace fs = std::filesystem;

class ViewTest : public ::testing::Test {
 protected:
  ViewTest() {
    char dir[] = "/tmp/saver-view-XXXXXX";
    home_ = ::mkdtemp(dir);
    fs::create_directories(fs::path(*ConfigFile::url(home_)).parent_path());
    std::ofstream(*ConfigFile::url(home_))
        << R"({"version":1,"baseUrl":"https://canvas.example.com","teamId":"t1","sessionToken":"tok"})";
    SaverLog::setSink([this](SaverLog::Level, std::string_view line) {
      std::lock_guard lock(mu_);
      if (!line.starts_with("saver.webview")) lines_.emplace_back(line);
    });
  }
  ~ViewTest() override {
    SaverLog::setSink(nullptr);
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return std::exchange(lines_, {});
  }

  std::shared_ptr<TalvaneScreenSaverView> make(bool preview = false) {
    SaverEnvironment env{*main_,         scheduler_.clock(), [] { return 0.5; }, [this] { return std::optional(home_); },
                         defaultCenter_, distributed_,       workspaceCenter_,  [] { return false; }};
    return TalvaneScreenSaverView::make(
        {{1280, 800}, preview, env, displays_, host_, [] { return 0.5; }, nullptr, nullptr});
  }
  auto onScreen(platform::display::DisplayID id) {
    return [id]() -> std::optional<platform::display::DisplayID> { return id; };
  }

  base::VirtualScheduler scheduler_;
  std::unique_ptr<base::VirtualQueue> main_ = scheduler_.makeQueue("main");
  std::string home_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  SimDisplayServer displays_;
  platform::notifications::SimNotificationCenter defaultCenter_;
  platform::notifications::SimDistributedNotificationCenter distributed_;
  platform::notifications::SimNotificationCenter workspaceCenter_;
  std::shared_ptr<platform::web::SimWebEngine> host_ = std::make_shared<platform::web::SimWebEngine>();
};

TEST_F(ViewTest, TicksOnlyWhileTheControllerRuns) {
  auto view = make();
  const std::string before = view->baseLayer().shownTime();
  scheduler_.clock().advance(7'200'000'000'000);
  view->animateOneFrame();
  EXPECT_EQ(view->baseLayer().shownTime(), before);
  EXPECT_EQ(view->fixItCard().shownMinute(), std::nullopt);

  view->startAnimation();
  scheduler_.clock().advance(120'000'000'000);
  view->animateOneFrame();
  const std::string shown = view->baseLayer().shownTime();
  EXPECT_EQ(shown, BaseLayerView::formatClock(static_cast<double>(scheduler_.clock().wallNanos()) / 1e9));

  view->stopAnimation();
  EXPECT_EQ(lines().back(), "saver.stop: reason=stop-animation");
  scheduler_.clock().advance(3'600'000'000'000);
  view->animateOneFrame();
  EXPECT_EQ(view->baseLayer().shownTime(), shown);
}

TEST_F(ViewTest, LearnsItsDisplayPositionWhenMovedIntoAWindow) {
  // The main display, one to its right and one above it (further up in y-up terms: first).
  displays_.plug(SimDisplayServer::display(10, 0, 0, 1920, 1080, 1));
  displays_.plug(SimDisplayServer::display(20, 1920, 0, 1280, 800, 1));
  displays_.plug(SimDisplayServer::display(30, 0, -900, 1600, 900, 1));
  auto view = make();
  view->startAnimation();
  EXPECT_EQ(lines().front(), "saver.start: role=live display=unknown config=ok rotation=medium audio=false");
  EXPECT_EQ(host_->viewsMade, 0u);

  view->viewDidMoveToWindow(onScreen(20));
  EXPECT_EQ(view->displayPosition(), (DisplayPosition{3, 3}));
  EXPECT_EQ(lines(), std::vector<std::string>{"saver.display: position=3/3"});
  EXPECT_EQ(host_->viewsMade, 1u);

  struct Case {
    platform::display::DisplayID own;
    std::optional<DisplayPosition> position;
  };
  const Case cases[] = {{30, DisplayPosition{1, 3}}, {10, DisplayPosition{2, 3}}, {99, std::nullopt}};
  for (const auto& c : cases) {
    view->viewDidMoveToWindow(onScreen(c.own));
    EXPECT_EQ(view->displayPosition(), c.position) << c.own;
  }
  view->viewDidMoveToWindow(nullptr);
  EXPECT_EQ(view->displayPosition(), std::nullopt);
}

TEST_F(ViewTest, AScreenThatDoesNotNameItsDisplayIsLeftOut) {
  auto nameless = SimDisplayServer::display(30, 0, -900, 1600, 900, 1);
  nameless.screenNamesDisplay = false;
  displays_.plug(SimDisplayServer::display(10, 0, 0, 1920, 1080, 1));
  displays_.plug(SimDisplayServer::display(20, 1920, 0, 1280, 800, 1));
  displays_.plug(nameless);
  auto view = make();
  view->viewDidMoveToWindow(onScreen(20));
  EXPECT_EQ(view->displayPosition(), (DisplayPosition{2, 2}));
  view->viewDidMoveToWindow(onScreen(30));
  EXPECT_EQ(view->displayPosition(), std::nullopt);
}

TEST_F(ViewTest, DestructionStopsTheControllerOnTheMainQueue) {
  auto view = make();
  view->startAnimation();
  lines();
  std::thread([v = std::move(view)]() mutable { v.reset(); }).join();
  EXPECT_TRUE(lines().empty());  // not yet: the stop was posted to the main queue
  scheduler_.runReady();
  EXPECT_EQ(lines(), std::vector<std::string>{"saver.stop: reason=deinit"});

  // On the main queue itself the stop runs at once.
  view = make();
  view->startAnimation();
  lines();
  main_->sync([&view] { view.reset(); });
  EXPECT_EQ(lines(), std::vector<std::string>{"saver.stop: reason=deinit"});
}

TEST_F(ViewTest, TakesNoInputAndHasNoOptions) {
  auto view = make();
  for (const auto p : {platform::animation::Point{0, 0}, platform::animation::Point{640, 400},
                       platform::animation::Point{1279, 799}, platform::animation::Point{-5, 2000}})
    EXPECT_EQ(view->hitTest(p), view.get());
  EXPECT_FALSE(view->acceptsFirstResponder());
  EXPECT_FALSE(view->hasConfigureSheet());
  EXPECT_EQ(view->configureSheet(), nullptr);
  EXPECT_TRUE(view->isOpaque());
  EXPECT_EQ(TalvaneScreenSaverView::kAnimationTimeInterval, 1.0);
}

}  // namespace
}  // namespace tal::screensaver
