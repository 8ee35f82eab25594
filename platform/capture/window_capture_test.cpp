// The window picker and window streams: the scripted backend's contract, and the X11 backend on a
// private Xvfb with openbox, driven by synthetic input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/executor.h"
#include "platform/capture/sim_window_capture.h"
#include "platform/capture/x11_window_capture.h"
#include "platform/workspace/testing/xvfb_suite.h"

// Xlib last: its macros (None, Bool, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace platform::capture {
namespace {

using workspace::testing::eventually;
using workspace::testing::XvfbSession;

// Records what a picker says.
struct Observer final : PickerObserver {
  std::mutex mu;
  std::vector<std::string> said;
  std::optional<ContentFilter> filter;
  std::optional<CaptureError> error;
  void pickerDidCancel() override {
    std::lock_guard g(mu);
    said.push_back("cancel");
  }
  void pickerDidPick(const ContentFilter& f) override {
    std::lock_guard g(mu);
    said.push_back("pick");
    filter = f;
  }
  void pickerStartDidFail(const CaptureError& e) override {
    std::lock_guard g(mu);
    said.push_back("fail");
    error = e;
  }
  std::vector<std::string> answers() {
    std::lock_guard g(mu);
    return said;
  }
};

// Records what a stream delivers.
struct Output final : StreamOutput {
  std::mutex mu;
  std::vector<StreamSample> samples;
  std::optional<CaptureError> stopped;
  void streamDidOutput(const StreamSample& s, OutputType) override {
    std::lock_guard g(mu);
    samples.push_back(s);
  }
  void streamDidStop(const CaptureError& e) override {
    std::lock_guard g(mu);
    stopped = e;
  }
  size_t count() {
    std::lock_guard g(mu);
    return samples.size();
  }
  StreamSample last() {
    std::lock_guard g(mu);
    return samples.back();
  }
  // The last sample with a picture: between pictures a stream delivers idle frames.
  std::optional<StreamSample> lastComplete() {
    std::lock_guard g(mu);
    for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
      if (it->status == FrameStatus::complete) return *it;
    }
    return std::nullopt;
  }
  std::optional<CaptureError> stop() {
    std::lock_guard g(mu);
    return stopped;
  }
};

TEST(SimWindowCapture, AnInactivePickerShowsNothingAndAnActiveOneAnswersEveryObserverOnce) {
  SimWindowCapture capture;
  auto a = std::make_shared<Observer>(), b = std::make_shared<Observer>();
  capture.sim().scriptAnswer(SimWindowPicker::Cancel{});
  capture.picker().addObserver(a);
  capture.picker().present();
  EXPECT_TRUE(a->answers().empty());
  capture.picker().setActive(true);
  capture.picker().addObserver(b);
  capture.picker().removeObserver(b.get());
  capture.picker().present();
  EXPECT_EQ(a->answers(), std::vector<std::string>{"cancel"});
  EXPECT_TRUE(b->answers().empty());
}

TEST(SimWindowCapture, AStreamDeliversSyntheticFramesOnItsQueueUntilItStops) {
  tal::base::VirtualScheduler sched;
  auto queue = sched.makeQueue("samples");
  SimWindowCapture capture;
  capture.deliverEvery(100'000'000);
  auto out = std::make_shared<Output>();
  StreamConfiguration config;
  config.width = 64;
  config.height = 36;
  config.queueDepth = 5;
  auto stream = capture.makeStream({1, {0, 0, 64, 36}, 1, {}}, config, out);
  ASSERT_TRUE(stream->addOutput(out, OutputType::screen, *queue));
  EXPECT_FALSE(stream->addOutput(out, OutputType::screen, *queue));  // one output per stream
  std::optional<std::optional<CaptureError>> started;
  stream->startCapture([&](std::optional<CaptureError> e) { started = e; });
  ASSERT_TRUE(started && !*started);
  sched.runFor(350'000'000);
  ASSERT_EQ(out->count(), 3u);
  const auto s = out->last();
  EXPECT_EQ(s.status, FrameStatus::complete);
  ASSERT_TRUE(s.image);
  EXPECT_EQ(s.image->format(), video::PixelFormat::k420v);
  EXPECT_EQ(s.image->width(), 64);
  stream->stopCapture([](std::optional<CaptureError>) {});
  sched.runFor(500'000'000);
  EXPECT_EQ(out->count(), 3u);
  capture.lastStream()->stopWithError({"user", kStreamErrorDomain, kErrorUserStopped});
  EXPECT_EQ(out->stop()->code, kErrorUserStopped);
}

// ---- X11 ----

class X11WindowCaptureTest : public platform::workspace::testing::XvfbSuite {
 protected:
  // A managed window painting colour bars; its client window's number.
  unsigned long barsWindow(pid_t& pid, const char* cls = "TalBars", const char* geometry = "320x240+100+100") {
    pid = session_->spawn(TAL_X11_TEST_CLIENT, {cls, "--bars", "--geometry", geometry});
    EXPECT_TRUE(session_->waitForManagedClient(pid));
    unsigned long w = 0;
    EXPECT_TRUE(eventually([&] { return (w = session_->clientWindow(pid)) != 0; }));
    return w;
  }

  // Another client's connection holding the pointer; nothing when the grab cannot be had.
  static ::Display* grabPointerElsewhere() {
    ::Display* d = XOpenDisplay(session_->display().c_str());
    if (d == nullptr) return nullptr;
    if (XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                     CurrentTime) != GrabSuccess) {
      XCloseDisplay(d);
      return nullptr;
    }
    XSync(d, False);
    return d;
  }

};

TEST_F(X11WindowCaptureTest, AClickPicksTheClientUnderThePointerUnlessExcludedAndEscapeCancels) {
  pid_t pid = 0;
  const unsigned long client = barsWindow(pid);
  X11WindowCapture capture(session_->display());
  auto observer = std::make_shared<Observer>();
  auto& picker = capture.picker();
  picker.addObserver(observer);

  // Excluded by its class: the click is ignored, Escape then cancels.
  picker.setDefaultConfiguration({true, {"TalBars"}, {}, false});
  picker.setActive(true);
  picker.present();
  ASSERT_TRUE(session_->waitForPointerGrab());
  session_->click(260, 220);
  session_->pressKey("Escape");
  ASSERT_TRUE(eventually([&] { return !observer->answers().empty(); }));
  EXPECT_EQ(observer->answers(), std::vector<std::string>{"cancel"});
  picker.setActive(false);

  picker.setDefaultConfiguration({true, {"com.talvane.desktop"}, {static_cast<int64_t>(client) + 1}, false});
  picker.setActive(true);
  picker.present();
  ASSERT_TRUE(session_->waitForPointerGrab());
  session_->click(260, 220);
  ASSERT_TRUE(eventually([&] { return observer->answers().size() == 2; }));
  EXPECT_EQ(observer->answers().back(), "pick");
  const Window picked{static_cast<uint32_t>(client), RunningApplication{pid, "TalBars", "x11_test_client"}, "TalBars",
                      {100, 100, 320, 240}, 0, true};
  EXPECT_EQ(observer->filter, (ContentFilter{static_cast<uint32_t>(client), {100, 100, 320, 240}, 1, {picked}}));
  picker.setActive(false);
  session_->kill(pid);
}

TEST_F(X11WindowCaptureTest, AGrabHeldElsewhereFailsThePickerOnlyWhenItStaysAndWithdrawingItSaysNothing) {
  X11WindowCapture capture(session_->display());
  auto observer = std::make_shared<Observer>();
  auto& picker = capture.picker();
  picker.addObserver(observer);
  ::Display* d = grabPointerElsewhere();
  ASSERT_NE(d, nullptr);
  picker.setActive(true);
  picker.present();
  ASSERT_TRUE(eventually([&] { return !observer->answers().empty(); }));
  EXPECT_EQ(observer->answers(), std::vector<std::string>{"fail"});
  EXPECT_EQ(observer->error->code, kErrorGrabRefused);
  XUngrabPointer(d, CurrentTime);
  XCloseDisplay(d);
  picker.setActive(false);

  // Held for a moment only (a button still down after the click that asked for the picker): it waits.
  d = grabPointerElsewhere();
  ASSERT_NE(d, nullptr);
  picker.setActive(true);
  picker.present();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  XUngrabPointer(d, CurrentTime);
  XCloseDisplay(d);
  ASSERT_TRUE(session_->waitForPointerGrab());
  session_->pressKey("Escape");
  ASSERT_TRUE(eventually([&] { return observer->answers().size() == 2; }));
  EXPECT_EQ(observer->answers().back(), "cancel");
  picker.setActive(false);

  picker.setActive(true);
  picker.present();
  ASSERT_TRUE(session_->waitForPointerGrab());
  picker.setActive(false);  // withdrawn while up: the grab goes, no answer comes
  EXPECT_EQ(observer->answers().size(), 2u);
  ::Display* again = XOpenDisplay(session_->display().c_str());
  EXPECT_EQ(XGrabPointer(again, DefaultRootWindow(again), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                         None, CurrentTime),
            GrabSuccess);
  XCloseDisplay(again);
}

// BT.709 video-range values of the eight bars, as (Y, Cb, Cr).
struct Yuv {
  int y, cb, cr;
};
constexpr Yuv kBars[8] = {{235, 128, 128}, {219, 16, 138}, {188, 154, 16}, {173, 42, 26},
                          {78, 214, 230},  {63, 102, 240}, {32, 240, 118}, {16, 128, 128}};

TEST_F(X11WindowCaptureTest, AStreamDeliversTheWindowAs420vAndStopsWhenTheWindowCloses) {
  pid_t pid = 0;
  const unsigned long client = barsWindow(pid);
  X11WindowCapture capture(session_->display());
  auto out = std::make_shared<Output>();
  tal::base::ThreadQueue queue("samples");
  StreamConfiguration config;
  config.width = 160;  // half size: the picture is scaled
  config.height = 120;
  config.minimumFrameIntervalValue = 1;
  config.minimumFrameIntervalTimescale = 30;
  config.showsCursor = true;
  config.queueDepth = 5;
  auto stream = capture.makeStream({static_cast<uint32_t>(client), {100, 100, 320, 240}, 1, {}}, config, out);
  ASSERT_TRUE(stream->addOutput(out, OutputType::screen, queue));
  std::atomic<int> started{0};
  stream->startCapture([&](std::optional<CaptureError> e) { started = e ? 2 : 1; });
  ASSERT_TRUE(eventually([&] { return started != 0; }));
  ASSERT_EQ(started, 1);
  ASSERT_TRUE(eventually([&] { return out->lastComplete().has_value(); }));
  const auto sample = *out->lastComplete();
  ASSERT_TRUE(sample.image);
  const auto& image = *sample.image;
  EXPECT_EQ(image.width(), 160);
  EXPECT_EQ(image.height(), 120);
  for (int bar = 0; bar < 8; ++bar) {
    SCOPED_TRACE(bar);
    const int x = bar * 20 + 10;
    const int y = 60;
    EXPECT_NEAR(image.row(0, y)[static_cast<size_t>(x)], kBars[bar].y, 6);
    const auto uv = image.row(1, y / 2);
    EXPECT_NEAR(uv[static_cast<size_t>(x / 2 * 2)], kBars[bar].cb, 8);
    EXPECT_NEAR(uv[static_cast<size_t>(x / 2 * 2 + 1)], kBars[bar].cr, 8);
  }
  session_->kill(pid);
  ASSERT_TRUE(eventually([&] { return out->stop().has_value(); }));
  EXPECT_EQ(out->stop()->code, kErrorWindowGone);
  EXPECT_EQ(out->stop()->domain, kCaptureErrorDomain);
  stream->stopCapture([](std::optional<CaptureError>) {});
}

TEST_F(X11WindowCaptureTest, AWindowThatIsNoMoreDoesNotStart) {
  X11WindowCapture capture(session_->display());
  auto out = std::make_shared<Output>();
  StreamConfiguration config;
  config.width = 64;
  config.height = 64;
  config.minimumFrameIntervalValue = 1;
  config.minimumFrameIntervalTimescale = 30;
  auto stream = capture.makeStream({0x7ffffff, {0, 0, 64, 64}, 1, {}}, config, out);
  std::optional<CaptureError> error;
  std::atomic<bool> done{false};
  stream->startCapture([&](std::optional<CaptureError> e) {
    error = e;
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, kErrorWindowGone);
}

}  // namespace
}  // namespace platform::capture
