// Picking a window: the outcomes on the scripted picker, and a click on a real client under Xvfb.
#include "screen/capture/window_picker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/main_queue.h"
#include "platform/capture/sim_window_capture.h"
#include "platform/capture/x11_window_capture.h"
#include "platform/workspace/testing/xvfb_session.h"

namespace tal::screen {
namespace {

namespace cap = platform::capture;
using Outcome = WindowPicker::Outcome;
using Picked = WindowPicker::Picked;

// A thread standing in for the program's main thread: it drains the main queue until the end.
class MainThread {
 public:
  MainThread()
      : thread_([this] {
          while (!stop_) queue.waitAndRun(20);
          queue.runReady();
        }) {}
  ~MainThread() {
    stop_ = true;
    thread_.join();
  }
  base::MainQueue queue{"test-main"};

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

cap::Window window(uint32_t id, std::optional<cap::RunningApplication> owner, std::optional<std::string> title) {
  return cap::Window{id, std::move(owner), std::move(title), {10, 20, 300, 200}, 0, true};
}

const cap::RunningApplication kNotes{4242, "com.example.notes", "Notes"};

TEST(WindowPicker, OutcomesOnTheScriptedPickerWhicheverAnswerLeaveItInactiveAndUnobserved) {
  struct Case {
    const char* name;
    cap::PickerAnswer answer;
    Outcome expected;
  };
  const Case cases[] = {
      {"picked", cap::ContentFilter{7, {}, 1, {window(7, kNotes, "Draft"), window(8, std::nullopt, "Other")}},
       Outcome::picked({7, 4242, "Notes", "com.example.notes", "Draft"})},
      {"untitled", cap::ContentFilter{7, {}, 1, {window(7, kNotes, std::nullopt)}},
       Outcome::picked({7, 4242, "Notes", "com.example.notes", ""})},
      {"no owner", cap::ContentFilter{9, {}, 1, {window(9, std::nullopt, "Panel")}},
       Outcome::picked({9, 0, "", std::nullopt, "Panel"})},
      {"owner without bundle id", cap::ContentFilter{9, {}, 1, {window(9, cap::RunningApplication{5, std::nullopt, "tool"}, "x")}},
       Outcome::picked({9, 5, "tool", std::nullopt, "x"})},
      {"no window", cap::ContentFilter{7, {}, 1, {}}, Outcome::failed("the picker returned no window")},
      {"start failed", cap::CaptureError{"pointer or keyboard grab refused", cap::kCaptureErrorDomain, cap::kErrorGrabRefused},
       Outcome::failed("pointer or keyboard grab refused")},
      {"cancelled", cap::PickerCancelled{}, Outcome::cancelled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MainThread main;
    cap::SimWindowPicker picker;
    picker.scriptAnswer(c.answer);
    WindowPicker windowPicker(picker, main.queue, true);
    EXPECT_TRUE(windowPicker.isSupported());
    EXPECT_EQ(windowPicker.pick({"com.talvane.lumetra", "com.example.hidden"}), c.expected);
    EXPECT_EQ(picker.presents(), 1);
    EXPECT_EQ(picker.configuration(),
              (cap::PickerConfiguration{true, {"com.talvane.lumetra", "com.example.hidden"}, {}, false}));
    EXPECT_FALSE(picker.active());
    EXPECT_EQ(picker.observers(), 0u);
  }
}

TEST(WindowPicker, UnsupportedShowsNothing) {
  MainThread main;
  cap::SimWindowPicker picker;
  picker.scriptAnswer(cap::PickerCancelled{});
  WindowPicker windowPicker(picker, main.queue, false);
  EXPECT_FALSE(windowPicker.isSupported());
  EXPECT_EQ(windowPicker.pick({}), Outcome::unsupported());
  EXPECT_EQ(picker.presents(), 0);
  EXPECT_FALSE(cap::X11WindowCapture::displayAvailable(":987654"));
}

TEST(PickSession, TheFirstAnswerWinsAndLaterOnesAreDropped) {
  MainThread main;
  cap::SimWindowPicker picker;
  auto session = PickSession::make(picker, main.queue);
  auto outcome = std::async(std::launch::async, [&] { return session->run({}); });
  ASSERT_TRUE(platform::workspace::testing::eventually([&] { return picker.presents() == 1; }));
  // A choice, then a cancel and a second choice, all before the session could withdraw.
  main.queue.async([&] {
    picker.answer(cap::ContentFilter{7, {}, 1, {window(7, kNotes, "Draft")}});
    picker.answer(cap::PickerCancelled{});
    picker.answer(cap::ContentFilter{8, {}, 1, {window(8, kNotes, "Other")}});
  });
  EXPECT_EQ(outcome.get(), Outcome::picked({7, 4242, "Notes", "com.example.notes", "Draft"}));
  EXPECT_FALSE(picker.active());
  EXPECT_EQ(picker.observers(), 0u);
  session->pickerStartDidFail({"late", cap::kCaptureErrorDomain, 1});  // after the end: dropped

  // An answer that came before anyone waited is the outcome, and no picker is shown for it.
  auto early = PickSession::make(picker, main.queue);
  early->pickerDidCancel();
  early->pickerDidPick(cap::ContentFilter{7, {}, 1, {window(7, kNotes, "Draft")}});
  EXPECT_EQ(early->run({}), Outcome::cancelled());
  EXPECT_EQ(picker.presents(), 1);
}

TEST(WindowPickerX11, AClickOnAClientPicksItWithItsProcessClassAndTitle) {
  std::string why;
  const auto session = platform::workspace::testing::XvfbSession::start(true, &why);
  if (!session) GTEST_SKIP() << "no X test session: " << why;
  const pid_t pid =
      session->spawn(TAL_X11_TEST_CLIENT, {"TalNotes", "--title", "Notes — draft", "--geometry", "320x240+100+100"});
  ASSERT_TRUE(session->waitForManagedClient(pid));
  unsigned long client = 0;
  ASSERT_TRUE(platform::workspace::testing::eventually([&] { return (client = session->clientWindow(pid)) != 0; }));

  MainThread main;
  cap::X11WindowCapture capture(session->display());
  WindowPicker windowPicker(capture.picker(), main.queue, cap::X11WindowCapture::displayAvailable(session->display()));
  ASSERT_TRUE(windowPicker.isSupported());
  auto outcome = std::async(std::launch::async, [&] { return windowPicker.pick({"com.talvane.lumetra"}); });
  ASSERT_TRUE(session->waitForPointerGrab());
  session->click(260, 220);
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(outcome.get(),
            Outcome::picked({static_cast<uint32_t>(client), pid, "x11_test_client", "TalNotes", "Notes — draft"}));

  // Escape cancels; the grab is gone afterwards either way.
  outcome = std::async(std::launch::async, [&] { return windowPicker.pick({}); });
  ASSERT_TRUE(session->waitForPointerGrab());
  session->pressKey("Escape");
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), Outcome::cancelled());
  session->kill(pid);
}

}  // namespace
}  // namespace tal::screen
