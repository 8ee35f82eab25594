// The display-power watcher on a scripted notification center, its seed values, and the X11
// notification center's screen-saver notifications on a private X server.

#include "sidecar/core/display_power_watcher.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "platform/display/sim_display_server.h"
#include "platform/display/x11_display_server.h"
#include "platform/notifications/sim_notification_center.h"
#include "platform/notifications/x11_notification_center.h"
#include "platform/workspace/testing/xvfb_session.h"

namespace sidecar::core {
namespace {

namespace pn = platform::notifications;

struct Recorder {
  std::mutex mu;
  std::vector<bool> reports;
  std::vector<bool> get() {
    std::lock_guard lock(mu);
    return reports;
  }
  DisplayPowerWatcher::OnEvent callback() {
    return [this](const SidecarEvent& e) {
      std::lock_guard lock(mu);
      reports.push_back(std::get<SidecarEvent::DisplayPower>(e.value()).asleep);
    };
  }
};

TEST(DisplayPowerWatcher, ReportsTheCombinationAfterEveryChange) {
  struct Case {
    const char* name;
    std::vector<std::string_view> posts;
    std::vector<bool> want;
  };
  const Case cases[] = {
      {"sleep then wake", {pn::kScreensDidSleep, pn::kScreensDidWake}, {true, false}},
      {"saver around sleep and wake",
       {pn::kScreenSaverDidStart, pn::kScreensDidSleep, pn::kScreensDidWake, pn::kScreenSaverDidStop},
       {true, true, true, false}},
      {"saver stops while asleep",
       {pn::kScreensDidSleep, pn::kScreenSaverDidStart, pn::kScreenSaverDidStop, pn::kScreensDidWake},
       {true, true, true, false}},
      {"repeats are reported", {pn::kScreensDidWake, pn::kScreensDidWake}, {false, false}},
      {"other names are ignored", {"com.example.other"}, {}},
  };
  for (const auto& c : cases) {
    pn::SimNotificationCenter workspace, distributed;
    Recorder r;
    DisplayPowerWatcher w(workspace, &distributed, r.callback());
    w.start();
    for (const auto name : c.posts) {
      if (name == pn::kScreenSaverDidStart || name == pn::kScreenSaverDidStop) {
        distributed.post(name);
        workspace.post(name);  // the saver's notifications count only on their own center
      } else {
        workspace.post(name);
      }
    }
    EXPECT_EQ(r.reports, c.want) << c.name;
  }
}

TEST(DisplayPowerWatcher, SeedFillsOnlyWhatNoNotificationSet) {
  pn::SimNotificationCenter workspace, distributed;
  Recorder r;
  DisplayPowerWatcher w(workspace, &distributed, r.callback());
  EXPECT_TRUE(w.seed(false, true));  // nothing seen yet: the seed stands
  w.start();
  workspace.post(pn::kScreensDidSleep);
  // The sleep arrived before this seed: it wins over "awake".
  EXPECT_TRUE(w.seed(false, false));
  distributed.post(pn::kScreenSaverDidStop);
  workspace.post(pn::kScreensDidWake);
  EXPECT_FALSE(w.seed(true, true));  // both facts now come from notifications
  EXPECT_EQ(r.reports, (std::vector<bool>{true, true, false}));  // the seed itself reports nothing
}

TEST(DisplayPowerWatcher, WithoutASaverCenterOnlyScreensAreFollowed) {
  pn::SimNotificationCenter workspace;
  Recorder r;
  DisplayPowerWatcher w(workspace, nullptr, r.callback());
  w.start();
  EXPECT_EQ(workspace.observerCount(), 2u);
  workspace.post(pn::kScreenSaverDidStart);
  EXPECT_TRUE(r.reports.empty());
  EXPECT_TRUE(w.seed(false, true));  // the saver changes only through the seed
  workspace.post(pn::kScreensDidSleep);
  workspace.post(pn::kScreensDidWake);
  EXPECT_EQ(r.reports, (std::vector<bool>{true, true}));
  EXPECT_FALSE(w.seed(false, false));
}

TEST(DisplayPowerWatcher, StartAndStopRegisterOnce) {
  pn::SimNotificationCenter workspace, distributed;
  Recorder r;
  {
    DisplayPowerWatcher w(workspace, &distributed, r.callback());
    EXPECT_EQ(workspace.observerCount() + distributed.observerCount(), 0u);  // construction registers nothing
    w.start();
    w.start();
    EXPECT_EQ(workspace.observerCount(pn::kScreensDidSleep), 1u);
    EXPECT_EQ(workspace.observerCount(pn::kScreensDidWake), 1u);
    EXPECT_EQ(distributed.observerCount(pn::kScreenSaverDidStart), 1u);
    EXPECT_EQ(distributed.observerCount(pn::kScreenSaverDidStop), 1u);
    workspace.post(pn::kScreensDidSleep);
    EXPECT_EQ(r.reports.size(), 1u);

    w.stop();
    w.stop();
    EXPECT_EQ(workspace.observerCount() + distributed.observerCount(), 0u);
    workspace.post(pn::kScreensDidWake);
    EXPECT_EQ(r.reports.size(), 1u);

    w.start();  // observing again after a stop
    EXPECT_EQ(workspace.observerCount() + distributed.observerCount(), 4u);
  }
  // Releasing the watcher stops it.
  EXPECT_EQ(workspace.observerCount() + distributed.observerCount(), 0u);
}

TEST(DisplayPowerWatcher, ScreenSaverRunningAmongBundleIDs) {
  using List = std::vector<std::optional<std::string>>;
  EXPECT_FALSE(DisplayPowerWatcher::screenSaverRunning({}));
  EXPECT_FALSE(DisplayPowerWatcher::screenSaverRunning(List{std::nullopt, "com.example.app", "com.apple.screensaver"}));
  EXPECT_TRUE(DisplayPowerWatcher::screenSaverRunning(List{std::nullopt, "com.example.app", "com.apple.ScreenSaver.Engine"}));
  EXPECT_TRUE(DisplayPowerWatcher::screenSaverRunning(List{"com.apple.ScreenSaver.Engine", std::nullopt}));
}

TEST(DisplayPowerWatcher, DisplaysAsleepWhenEveryActiveDisplaySleeps) {
  platform::display::SimDisplayServer displays;
  EXPECT_TRUE(DisplayPowerWatcher::displaysAsleep(displays));  // no display at all
  displays.plug(platform::display::SimDisplayServer::display(1, 0, 0, 1280, 800, 1));
  displays.plug(platform::display::SimDisplayServer::display(2, 1280, 0, 1280, 800, 1));
  EXPECT_FALSE(DisplayPowerWatcher::displaysAsleep(displays));
  displays.setAsleep(1, true);
  EXPECT_FALSE(DisplayPowerWatcher::displaysAsleep(displays));
  displays.setAsleep(2, true);
  EXPECT_TRUE(DisplayPowerWatcher::displaysAsleep(displays));
  displays.setQueriesFail(true);
  EXPECT_FALSE(DisplayPowerWatcher::displaysAsleep(displays));
}

// The display-watch set-up on an X server: one center serves both sources, the seed comes from the
// display server and the server's screen-saver state, and xset drives the screen saver.
TEST(DisplayPowerWatcher, FollowsTheScreenSaverOfAnXServer) {
  std::string why;
  const auto session = platform::workspace::testing::XvfbSession::start(false, &why);
  if (!session) GTEST_SKIP() << "Xvfb could not start here: " << why;
  if (std::system("command -v xset >/dev/null 2>&1") != 0) GTEST_SKIP() << "xset is not installed";
  const std::string display = session->display();
  auto center = pn::X11NotificationCenter::open(display.c_str());
  auto displays = platform::display::X11DisplayServer::open(display.c_str());
  ASSERT_TRUE(center && displays);

  Recorder r;
  DisplayPowerWatcher w(*center, center.get(), r.callback());
  w.start();
  // Xvfb has no power management and its saver is off: awake.
  EXPECT_FALSE(DisplayPowerWatcher::displaysAsleep(*displays));
  EXPECT_FALSE(w.seed(DisplayPowerWatcher::displaysAsleep(*displays), center->screenSaverActive()));

  auto xset = [&](const char* args) {
    return std::system(("DISPLAY=" + display + " xset " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(xset("s activate"), 0);
  EXPECT_TRUE(platform::workspace::testing::eventually([&] { return r.get() == std::vector<bool>{true}; }, 10));
  EXPECT_TRUE(w.seed(false, false));  // the saver's start came first and wins
  ASSERT_EQ(xset("s reset"), 0);
  EXPECT_TRUE(platform::workspace::testing::eventually([&] { return r.get() == std::vector<bool>{true, false}; }, 10));
  w.stop();
}

}  // namespace
}  // namespace sidecar::core
