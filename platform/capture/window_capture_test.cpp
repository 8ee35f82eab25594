// The window picker and window streams: the scripted backend's contract, and the X11 backend on a
// private Xvfb with openbox, driven by synthetic input.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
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
  const Window picked{static_cast<uint32_t>(client),
                      RunningApplication{pid, "TalBars", "x11_test_client"},
                      "TalBars",
                      {100, 100, 320, 240},
                      0,
                      true};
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

// A window hidden for a while (withdrawn, or minimised by the window manager) that changes size
// meanwhile, or that is hidden when the stream starts, is not gone: the stream tells blank intervals
// while it is hidden and shows it again, at its new size, once it is back.
TEST_F(X11WindowCaptureTest, AWindowHiddenForAWhileIsNotGone) {
  struct Case {
    const char* name;
    const char* hide;  // the client's command, before the stream starts when `hiddenAtStart`
    const char* size;  // the size it takes while hidden ("" to keep it)
    bool hiddenAtStart;
  };
  const Case cases[] = {
      {"withdrawn and resized", "unmap", "320 120", false},
      {"minimised and resized", "iconify", "320 120", false},
      {"withdrawn for a moment", "unmap", "", false},
      {"minimised when the stream starts", "iconify", "320 120", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t pid =
        session_->spawnWithInput(TAL_X11_TEST_CLIENT, {"TalHidden", "--bars", "--geometry", "320x240+100+100"});
    ASSERT_TRUE(session_->waitForManagedClient(pid));
    unsigned long client = 0;
    ASSERT_TRUE(eventually([&] { return (client = session_->clientWindow(pid)) != 0; }));
    if (c.hiddenAtStart) {
      ASSERT_TRUE(session_->tell(pid, c.hide));
      ASSERT_TRUE(session_->waitForWindowState(client, false));
    }

    X11WindowCapture capture(session_->display());
    auto out = std::make_shared<Output>();
    tal::base::ThreadQueue queue("samples");
    StreamConfiguration config;
    config.width = 160;
    config.height = 120;
    config.minimumFrameIntervalValue = 1;
    config.minimumFrameIntervalTimescale = 30;
    config.queueDepth = 5;
    auto stream = capture.makeStream({static_cast<uint32_t>(client), {100, 100, 320, 240}, 1, {}}, config, out);
    ASSERT_TRUE(stream->addOutput(out, OutputType::screen, queue));
    std::atomic<int> started{0};
    stream->startCapture([&](std::optional<CaptureError> e) { started = e ? 2 : 1; });
    ASSERT_TRUE(eventually([&] { return started != 0; }));
    ASSERT_EQ(started, 1);
    // Blank intervals from `from` on: the stream saw the window hidden.
    const auto blankSince = [&](size_t from) {
      return eventually([&] {
        std::lock_guard g(out->mu);
        for (size_t i = from; i < out->samples.size(); ++i) {
          if (out->samples[i].status == FrameStatus::blank) return true;
        }
        return false;
      });
    };
    if (!c.hiddenAtStart) {
      ASSERT_TRUE(eventually([&] { return out->lastComplete().has_value(); }));
      const size_t before = out->count();
      ASSERT_TRUE(session_->tell(pid, c.hide));
      ASSERT_TRUE(blankSince(before));
    } else {
      ASSERT_TRUE(blankSince(0));
    }
    int width = 0, height = 0;
    if (*c.size != '\0') {
      std::sscanf(c.size, "%d %d", &width, &height);
      ASSERT_TRUE(session_->tell(pid, std::string("resize ") + c.size));
      ASSERT_TRUE(session_->waitForWindowState(client, false, width, height));
    }
    const size_t hidden = out->count();
    ASSERT_TRUE(session_->tell(pid, "map"));
    ASSERT_TRUE(session_->waitForWindowState(client, true, width, height));
    // A picture of the window as it is now: 320x120 fits 160x60 with black above and below.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(out->mu);
      for (size_t i = hidden; i < out->samples.size(); ++i) {
        const auto& s = out->samples[i];
        if (s.status != FrameStatus::complete || !s.image) continue;
        const bool black = s.image->row(0, 10)[80] < 24;
        if (black == (*c.size != '\0') && s.image->row(0, 60)[10] > 200) return true;  // the white bar
      }
      return false;
    })) << (out->stop() ? "stopped: " + out->stop()->description : "");
    EXPECT_FALSE(out->stop().has_value()) << out->stop()->description;
    session_->kill(pid);
    ASSERT_TRUE(eventually([&] { return out->stop().has_value(); }));
    EXPECT_EQ(out->stop()->code, kErrorWindowGone);
    stream->stopCapture([](std::optional<CaptureError>) {});
  }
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
