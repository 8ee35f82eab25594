// Notification centers: the scripted one's delivery and removal, and the X11 center's screen-saver
// notifications on a private Xvfb driven by xset.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "platform/notifications/sim_notification_center.h"
#include "platform/notifications/x11_notification_center.h"
#include "platform/workspace/testing/xvfb_session.h"

namespace platform::notifications {
namespace {

TEST(SimNotificationCenter, DeliversByNameUntilRemoved) {
  SimNotificationCenter c;
  std::vector<std::string> seen;
  const auto a = c.addObserver("a", [&] { seen.push_back("a1"); });
  c.addObserver("a", [&] { seen.push_back("a2"); });
  c.addObserver("b", [&] { seen.push_back("b"); });
  c.post("a");
  c.post("c");
  c.removeObserver(a);
  c.removeObserver(a);      // twice: ignored
  c.removeObserver(12345);  // unknown: ignored
  c.post("a");
  c.post("b");
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "a2", "a2", "b"}));
  EXPECT_EQ(c.observerCount(), 2u);
  EXPECT_EQ(c.observerCount("a"), 1u);
}

TEST(SimNotificationCenter, AHandlerMayRemoveItself) {
  SimNotificationCenter c;
  int calls = 0;
  ObserverToken token = 0;
  token = c.addObserver("a", [&] {
    ++calls;
    c.removeObserver(token);
  });
  c.post("a");
  c.post("a");
  EXPECT_EQ(calls, 1);
}

using workspace::testing::eventually;

struct Seen {
  std::mutex mu;
  std::vector<std::string> names;
  std::function<void()> recorder(std::string_view name) {
    return [this, n = std::string(name)] {
      std::lock_guard lock(mu);
      names.push_back(n);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return names;
  }
};

int xset(const std::string& display, const char* args) {
  return std::system(("DISPLAY=" + display + " xset " + args + " >/dev/null 2>&1").c_str());
}

TEST(X11NotificationCenter, ScreenSaverStartAndStopOnXvfb) {
  std::string why;
  const auto session = workspace::testing::XvfbSession::start(false, &why);
  if (!session) GTEST_SKIP() << "Xvfb could not start here: " << why;
  if (std::system("command -v xset >/dev/null 2>&1") != 0) GTEST_SKIP() << "xset is not installed";
  auto center = X11NotificationCenter::open(session->display().c_str());
  ASSERT_TRUE(center);
  EXPECT_FALSE(center->screenSaverActive());

  Seen seen;
  for (const auto name : {kScreenSaverDidStart, kScreenSaverDidStop, kScreensDidSleep, kScreensDidWake}) {
    center->addObserver(name, seen.recorder(name));
  }
  ASSERT_EQ(xset(session->display(), "s activate"), 0);
  EXPECT_TRUE(eventually([&] { return seen.get() == std::vector<std::string>{std::string(kScreenSaverDidStart)}; }, 10));
  EXPECT_TRUE(center->screenSaverActive());

  ASSERT_EQ(xset(session->display(), "s reset"), 0);
  const std::vector<std::string> both{std::string(kScreenSaverDidStart), std::string(kScreenSaverDidStop)};
  EXPECT_TRUE(eventually([&] { return seen.get() == both; }, 10));
  EXPECT_FALSE(center->screenSaverActive());

  // Xvfb has no power management: no sleep or wake is ever posted, even after several polls.
  ::usleep(1200 * 1000);
  EXPECT_EQ(seen.get(), both);
}

TEST(X11NotificationCenter, RemovedObserversHearNothing) {
  std::string why;
  const auto session = workspace::testing::XvfbSession::start(false, &why);
  if (!session) GTEST_SKIP() << "Xvfb could not start here: " << why;
  if (std::system("command -v xset >/dev/null 2>&1") != 0) GTEST_SKIP() << "xset is not installed";
  auto center = X11NotificationCenter::open(session->display().c_str());
  ASSERT_TRUE(center);
  Seen removed, kept;
  const auto token = center->addObserver(kScreenSaverDidStart, removed.recorder("removed"));
  center->addObserver(kScreenSaverDidStart, kept.recorder("kept"));
  center->removeObserver(token);
  ASSERT_EQ(xset(session->display(), "s activate"), 0);
  EXPECT_TRUE(eventually([&] { return kept.get().size() == 1; }, 10));
  EXPECT_TRUE(removed.get().empty());
  xset(session->display(), "s reset");
}

TEST(X11NotificationCenter, NoDisplayGivesNothing) {
  EXPECT_FALSE(X11NotificationCenter::open(":65001"));
}

}  // namespace
}  // namespace platform::notifications
