// The X11 pointer against a private Xvfb, driven through XTest: position and held buttons, and
// the global monitor's events in order, without wheel steps.
#include <gtest/gtest.h>

#include <vector>

#include "base/main_queue.h"
#include "platform/pointer/x11_pointer.h"
#include "platform/workspace/testing/xvfb_session.h"

namespace platform::pointer {
namespace {

using workspace::testing::eventually;
using workspace::testing::XvfbSession;

class X11PointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    session_ = XvfbSession::start(false, &why);
    if (!session_) GTEST_SKIP() << "Xvfb could not start here: " << why;
    pointer_ = X11Pointer::open(main_, tal::base::SystemClock::instance(), session_->display().c_str());
    ASSERT_NE(pointer_, nullptr);
  }

  // Drains the main queue until the condition holds.
  bool pumpUntil(const std::function<bool()>& condition) {
    return eventually([&] {
      main_.waitAndRun(50);
      return condition();
    });
  }

  tal::base::MainQueue main_{"test-main"};
  std::unique_ptr<XvfbSession> session_;
  std::unique_ptr<X11Pointer> pointer_;
};

TEST_F(X11PointerTest, PositionAndHeldButtons) {
  session_->movePointer(0, 0);
  EXPECT_TRUE(eventually([&] { return pointer_->state() == State{{0, 0}, 0}; }));
  session_->movePointer(321, 123);
  EXPECT_TRUE(eventually([&] { return pointer_->state().global == Location{321, 123}; }));

  struct Case {
    unsigned int button;
    int64_t bit;
  };
  for (const Case c : {Case{1, kLeftButtonBit}, Case{3, kRightButtonBit}, Case{2, kOtherButtonBit}}) {
    session_->buttonDown(c.button);
    EXPECT_TRUE(eventually([&] { return pointer_->state().pressedButtons == c.bit; })) << c.button;
    session_->buttonUp(c.button);
    EXPECT_TRUE(eventually([&] { return pointer_->state().pressedButtons == 0; })) << c.button;
  }
  session_->buttonDown(1);
  session_->buttonDown(3);
  EXPECT_TRUE(eventually([&] { return pointer_->state().pressedButtons == (kLeftButtonBit | kRightButtonBit); }));
  session_->buttonUp(1);
  session_->buttonUp(3);
}

TEST_F(X11PointerTest, MonitorReportsButtonsInOrderWithoutWheel) {
  std::vector<ButtonEvent> seen;
  const auto handle = pointer_->addButtonMonitor([&](const ButtonEvent& e) {
    EXPECT_TRUE(main_.isCurrent());
    seen.push_back(e);
  });
  ASSERT_TRUE(handle);
  session_->movePointer(40, 50);
  for (const unsigned int b : {1u, 3u, 4u, 5u, 2u}) {
    session_->buttonDown(b);
    session_->buttonUp(b);
  }
  ASSERT_TRUE(pumpUntil([&] { return seen.size() >= 6; })) << seen.size();
  const std::vector<std::pair<Button, Phase>> expected = {
      {Button::left, Phase::down},  {Button::left, Phase::up},   {Button::right, Phase::down},
      {Button::right, Phase::up},   {Button::other, Phase::down}, {Button::other, Phase::up}};
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].button, expected[i].first) << i;
    EXPECT_EQ(seen[i].phase, expected[i].second) << i;
    EXPECT_EQ(seen[i].global, (Location{40, 50})) << i;
    if (i > 0) {
      EXPECT_GE(seen[i].hostNs, seen[i - 1].hostNs) << i;
    }
  }

  // Once removed, nothing more is handed on.
  pointer_->removeButtonMonitor(*handle);
  session_->buttonDown(1);
  session_->buttonUp(1);
  main_.waitAndRun(200);
  EXPECT_EQ(seen.size(), expected.size());
}

}  // namespace
}  // namespace platform::pointer
