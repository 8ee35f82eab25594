#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/keyboard/key_codes.h"
#include "platform/keyboard/sim_keyboard.h"
#include "platform/keyboard/x11_keyboard.h"
#include "platform/workspace/testing/typist.h"
#include "platform/workspace/testing/xvfb_session.h"

#undef Status

namespace platform::keyboard {
namespace {

using workspace::testing::eventually;
using workspace::testing::Typist;
using workspace::testing::XvfbSession;

TEST(KeyCodes, PositionsBothWays) {
  struct Case {
    uint32_t x;
    uint16_t vk;
    const char* key;
  };
  const Case cases[] = {
      {38, 0, "A"},         {24, 12, "Q"},          {13, 21, "4"},         {36, 36, "Return"},
      {9, 53, "Escape"},    {22, 51, "Backspace"},  {119, 117, "Delete"},  {65, 49, "Space"},
      {111, 126, "Up"},     {110, 115, "Home"},     {112, 116, "Page Up"}, {71, 96, "F5"},
      {96, 111, "F12"},     {191, 105, "F13"},      {198, 90, "F20"},      {94, 10, "ISO section"},
      {104, 76, "KP Enter"}, {87, 83, "KP 1"},       {63, 67, "KP *"},      {48, 39, "apostrophe"},
      {49, 50, "grave"},    {51, 42, "backslash"},  {133, 55, "Super"},    {64, 58, "Alt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeyCodes::fromX(c.x), c.vk) << c.key;
    EXPECT_EQ(KeyCodes::toX(c.vk), c.x) << c.key;
  }
  EXPECT_EQ(KeyCodes::fromX(0), std::nullopt);
  EXPECT_EQ(KeyCodes::fromX(255), std::nullopt);
  EXPECT_EQ(KeyCodes::fromX(100000), std::nullopt);
  EXPECT_EQ(KeyCodes::toX(127), std::nullopt);
  EXPECT_EQ(KeyCodes::toX(500), std::nullopt);
  for (uint16_t vk : {54, 55, 56, 57, 58, 59, 60, 61, 62, 63}) EXPECT_TRUE(KeyCodes::isModifier(vk)) << vk;
  for (uint16_t vk : {0, 36, 53, 64, 49}) EXPECT_FALSE(KeyCodes::isModifier(vk)) << vk;
}

TEST(InputMonitoringStatus, RawTexts) {
  using S = InputMonitoring::Status;
  for (const auto& [s, raw] : {std::pair{S::granted, "granted"}, {S::denied, "denied"}, {S::notDetermined, "not-determined"}}) {
    EXPECT_EQ(InputMonitoring::rawValue(s), raw);
    EXPECT_EQ(InputMonitoring::status(raw), s);
  }
  EXPECT_EQ(InputMonitoring::status("unknown"), std::nullopt);
  EXPECT_EQ(InputMonitoring::status("Granted"), std::nullopt);
}

constexpr unsigned kSuper = 133, kShift = 50, kAlt = 64, kCtrl = 37, kA = 38, kQ = 24, k4 = 13, kReturn = 36,
                   kF5 = 71, kKeypadEnter = 104;

struct Seen {
  uint16_t keyCode;
  bool command, control, option, shift, isRepeat;
  std::string text;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.keyCode << (s.control ? " ctl" : "") << (s.option ? " opt" : "") << (s.shift ? " shift" : "")
            << (s.command ? " cmd" : "") << (s.isRepeat ? " repeat" : "") << " '" << s.text << "'}";
}

class X11KeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    session_ = XvfbSession::start(false, &why);
    if (!session_) GTEST_SKIP() << "no Xvfb: " << why;
  }
  void TearDown() override {
    stopping_ = true;
    if (KeyTap* t = tap_.load()) t->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Makes the tap on a thread of its own and runs it there until the test ends.
  bool startTap(X11Keyboard& keyboard) {
    std::atomic<int> made{0};
    thread_ = std::thread([&] {
      auto tap = keyboard.createTap([this](const KeyDown& k) {
        std::lock_guard lock(mu_);
        seen_.push_back({k.keyCode, k.command, k.control, k.option, k.shift, k.isRepeat, k.unicodeString()});
      });
      if (!tap) {
        made = -1;
        return;
      }
      tap_ = tap.get();
      made = 1;
      while (!stopping_) tap->runFor(500'000'000);
      tap_ = nullptr;
    });
    eventually([&] { return made != 0; }, 10);
    return made == 1;
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  bool seenCount(size_t n) {
    return eventually([&] { return seen().size() >= n; }, 10);
  }

  std::unique_ptr<XvfbSession> session_;
  std::thread thread_;
  std::atomic<KeyTap*> tap_{nullptr};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(X11KeyboardTest, TapReadsPressesModifiersRepeatsAndLayout) {
  X11Keyboard keyboard(session_->display().c_str());
  EXPECT_EQ(keyboard.currentLayout(), nullptr);
  std::atomic<int> changes{0};
  const auto token = keyboard.addLayoutObserver([&] { ++changes; });
  ASSERT_TRUE(startTap(keyboard));
  ASSERT_NE(keyboard.currentLayout(), nullptr);
  EXPECT_GE(changes.load(), 1);

  const auto us = keyboard.currentLayout();
  EXPECT_EQ(us->character(0), "a");
  EXPECT_EQ(us->character(21), "4");
  EXPECT_EQ(us->character(39), "'");
  EXPECT_EQ(us->character(36), "\r");
  EXPECT_EQ(us->character(96), std::nullopt);  // F5 types nothing

  Typist t(session_->display());
  ASSERT_TRUE(t.ok());
  t.down(kSuper);
  t.tap(kA);
  t.up(kSuper);
  t.down(kShift);
  t.down(kSuper);
  t.tap(k4);
  t.up(kSuper);
  t.up(kShift);
  t.tap(kReturn);
  t.down(kAlt);
  t.tap(kA);
  t.tap(kF5);
  t.up(kAlt);
  t.down(kCtrl);
  t.tap(kKeypadEnter);
  t.up(kCtrl);
  t.down(kQ);
  t.down(kQ);  // the key is still down: a repeat
  t.up(kQ);
  ASSERT_TRUE(seenCount(8)) << testing::PrintToString(seen());
  const std::vector<Seen> want = {
      {0, true, false, false, false, false, "a"},      {21, true, false, false, true, false, "$"},
      {36, false, false, false, false, false, "\r"},   {0, false, false, true, false, false, "a"},
      {96, false, false, true, false, false, ""},      {76, false, true, false, false, false, "\r"},
      {12, false, false, false, false, false, "q"},    {12, false, false, false, false, true, "q"},
  };
  EXPECT_EQ(seen(), want);  // modifier keys alone never show

  // Another layout: the keymap is read again and observers hear of it.
  const int before = changes.load();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("setxkbmap", "setxkbmap", "-display", session_->display().c_str(), "fr", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) GTEST_SKIP() << "setxkbmap did not run";
  ASSERT_TRUE(eventually([&] {
    const auto l = keyboard.currentLayout();
    return changes.load() > before && l && l->character(12) == "a";
  }, 10));
  const auto fr = keyboard.currentLayout();
  EXPECT_EQ(fr->character(0), "q");
  EXPECT_EQ(fr->character(46), ",");
  EXPECT_EQ(fr->character(19), "é");
  EXPECT_EQ(fr->character(33), std::nullopt);  // dead circumflex
  EXPECT_EQ(us->character(0), "a");             // a layout read earlier stays as it was

  keyboard.removeLayoutObserver(token);
  stopping_ = true;
}

TEST_F(X11KeyboardTest, StopEndsARunAtOnce) {
  X11Keyboard keyboard(session_->display().c_str());
  auto tap = keyboard.createTap([](const KeyDown&) {});
  ASSERT_NE(tap, nullptr);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tap->stop();
  });
  const auto t0 = std::chrono::steady_clock::now();
  tap->runFor(60'000'000'000);  // would be a minute without the stop
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
  tap->runFor(60'000'000'000);  // and later runs end at once too
}

TEST_F(X11KeyboardTest, InputMonitoringFollowsTheDisplay) {
  // A server whose last client leaves resets itself and refuses connections for a moment: one
  // client stays connected throughout.
  Typist holder(session_->display());
  ASSERT_TRUE(holder.ok());
  X11InputMonitoringAccess live(session_->display().c_str());
  EXPECT_EQ(live.status(), InputMonitoring::Status::granted);
  live.request();
  EXPECT_EQ(live.status(), InputMonitoring::Status::granted);
  X11InputMonitoringAccess none(":65001");
  EXPECT_EQ(none.status(), InputMonitoring::Status::notDetermined);
  X11Keyboard gone(":65001");
  EXPECT_EQ(gone.createTap([](const KeyDown&) {}), nullptr);
  EXPECT_FALSE(X11SecureInput().enabled());
}

}  // namespace
}  // namespace platform::keyboard
