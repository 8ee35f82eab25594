// Displays, areas and windows of a private Xvfb server (with openbox) read by the X11 streams, in
// every capture format: the test client's colour bars found where they are on screen.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/dpms.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/executor.h"
#include "platform/capture/x11_display_grabber.h"
#include "platform/capture/x11_window_capture.h"
#include "platform/workspace/testing/xvfb_suite.h"
#include "platform/x11/x11_support.h"

namespace platform::capture {
namespace {

using workspace::testing::eventually;
using workspace::testing::XvfbSession;

// The test client's bars, left to right, as 0xRRGGBB.
constexpr std::array<uint32_t, 8> kBars = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00,
                                           0xff00ff, 0xff0000, 0x0000ff, 0x000000};

class Collector final : public StreamOutput {
 public:
  void streamDidOutput(const StreamSample& sample, OutputType) override {
    std::lock_guard lock(mu_);
    samples_.push_back(sample);
    told_.push_back(samples_.size() - 1);
    if (!sample.image || !lookAt_) return;
    // Looked at as it comes and let go, so that the stream never runs out of buffers.
    lookAt_(*sample.image);
    samples_.back().image.reset();
  }
  // Every picture is handed to `look` on arrival and not kept.
  void lookAtEach(std::function<void(const video::PixelBuffer&)> look) {
    std::lock_guard lock(mu_);
    lookAt_ = std::move(look);
  }
  void streamDidStop(const CaptureError&) override {}
  void streamDidDropFrame(OutputType, DropCause cause) override {
    std::lock_guard lock(mu_);
    ++dropped_;
    if (cause == DropCause::notTaken) ++notTaken_;
    told_.push_back(kDrop);
  }
  // Where each sample stands against the stream's intervals, from the start of the capture: how many
  // intervals could have gone by before it (its time; a tick is never early, but may be late) less how
  // many the stream told of before it (as samples or drops). Never below zero when no interval is told
  // twice; stays small when none goes untold.
  std::vector<double> behind(int64_t intervalNs) const {
    std::lock_guard lock(mu_);
    std::vector<double> out;
    for (size_t at = 0; at < told_.size(); ++at) {
      if (told_[at] == kDrop) continue;
      const auto since = static_cast<int64_t>(samples_[told_[at]].presentationHostTicks) - startedAt_;
      out.push_back(static_cast<double>(since) / static_cast<double>(intervalNs) - static_cast<double>(at));
    }
    return out;
  }
  void started() {
    std::lock_guard lock(mu_);
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    startedAt_ = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  }
  size_t notTaken() const {
    std::lock_guard lock(mu_);
    return notTaken_;
  }
  size_t dropped() const {
    std::lock_guard lock(mu_);
    return dropped_;
  }
  std::vector<StreamSample> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }
  size_t count(FrameStatus status) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : samples_) n += s.status == status;
    return n;
  }
  std::shared_ptr<const video::PixelBuffer> lastComplete() const {
    std::lock_guard lock(mu_);
    for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
      if (it->status == FrameStatus::complete && it->image) return it->image;
    }
    return nullptr;
  }
  void clear() {
    std::lock_guard lock(mu_);
    samples_.clear();
    told_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<StreamSample> samples_;
  size_t dropped_ = 0;
  size_t notTaken_ = 0;
  static constexpr size_t kDrop = SIZE_MAX;
  std::function<void(const video::PixelBuffer&)> lookAt_;
  std::vector<size_t> told_;  // in order: a sample's index, or kDrop
  int64_t startedAt_ = 0;     // when the stream said it started, on the samples' clock
};

float halfToFloat(uint16_t h) {
  const int e = (h >> 10) & 0x1f;
  const int m = h & 0x3ff;
  const float v = e == 0 ? std::ldexp(static_cast<float>(m), -24) : std::ldexp(1.0f + m / 1024.0f, e - 15);
  return (h & 0x8000) ? -v : v;
}

// The colour of one pixel as 0xRRGGBB, read back from any capture format.
uint32_t colourAt(const video::PixelBuffer& b, int x, int y) {
  const auto c8 = [](double v) { return static_cast<uint32_t>(std::clamp(std::lround(v * 255), 0L, 255L)); };
  switch (b.format()) {
    case video::PixelFormat::kBGRA: {
      const uint8_t* p = &b.row(0, y)[static_cast<size_t>(x) * 4];
      return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
    }
    case video::PixelFormat::kRGhA: {
      const uint8_t* p = &b.row(0, y)[static_cast<size_t>(x) * 8];
      const auto h = [&](int i) { return halfToFloat(static_cast<uint16_t>(p[i * 2] | p[i * 2 + 1] << 8)); };
      return c8(h(0)) << 16 | c8(h(1)) << 8 | c8(h(2));
    }
    case video::PixelFormat::kx420: {
      const auto word = [](const uint8_t* p) { return static_cast<double>((p[0] | p[1] << 8) >> 6); };
      const double yv = (word(&b.row(0, y)[static_cast<size_t>(x) * 2]) - 64) / 876;
      const uint8_t* c = &b.row(1, y / 2)[static_cast<size_t>(x / 2) * 4];
      const double pb = (word(c) - 512) / 896, pr = (word(c + 2) - 512) / 896;
      const double r = yv + 1.5748 * pr, bl = yv + 1.8556 * pb;
      const double g = (yv - 0.2126 * r - 0.0722 * bl) / 0.7152;
      return c8(r) << 16 | c8(g) << 8 | c8(bl);
    }
    default:
      return 0xdeadbe;
  }
}

bool near(uint32_t a, uint32_t b, int tolerance = 6) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) > tolerance) {
      return false;
    }
  }
  return true;
}

class X11DisplayStreamTest : public platform::workspace::testing::XvfbSuite {
 protected:
  // A window of colour bars, unless `look` says otherwise (the test client's options).
  pid_t client(const char* cls, const char* geometry, const std::vector<std::string>& look = {"--bars"}) {
    std::vector<std::string> args{cls, "--geometry", geometry};
    args.insert(args.end(), look.begin(), look.end());
    const pid_t pid = session_->spawn(TAL_X11_TEST_CLIENT, args);
    EXPECT_TRUE(session_->waitForManagedClient(pid));
    return pid;
  }
  static StreamConfiguration config(int w, int h, video::PixelFormat format, std::optional<Bounds> source = {}) {
    StreamConfiguration c;
    c.width = w;
    c.height = h;
    c.minimumFrameIntervalValue = 1;
    c.minimumFrameIntervalTimescale = 20;
    c.pixelFormat = format;
    c.sourceRect = source;
    c.showsCursor = false;
    c.queueDepth = 3;
    return c;
  }
  static Display screen() { return Display{1, {0, 0, 1280, 800}, 1280, 800}; }

  // Runs a stream until `until` holds for what it delivered; false when it does not in time.
  bool capture(const ContentFilter& filter, const StreamConfiguration& c, Collector& out,
               const std::function<bool()>& until, XvfbSession* on = nullptr) {
    X11WindowCapture facility((on != nullptr ? on : session_)->display());
    tal::base::ThreadQueue queue("samples");
    auto stream = facility.makeStream(filter, c, nullptr);
    auto output = std::shared_ptr<Collector>(&out, [](Collector*) {});
    EXPECT_TRUE(stream->addOutput(output, OutputType::screen, queue).has_value());
    std::optional<CaptureError> startError{CaptureError{}};
    std::mutex mu;
    bool answered = false;
    stream->startCapture([&](std::optional<CaptureError> e) {
      out.started();
      std::lock_guard lock(mu);
      startError = e;
      answered = true;
    });
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return answered;
    }));
    EXPECT_FALSE(startError.has_value()) << (startError ? startError->description : "");
    const bool held = eventually(until, 20);
    stream->stopCapture([](std::optional<CaptureError>) {});
    queue.sync([] {});
    return held;
  }
};

TEST_F(X11DisplayStreamTest, DisplayTakesShowTheBarsInEveryFormat) {
  const pid_t pid = client("TalBars", "320x240+100+100");
  for (const auto format : {video::PixelFormat::kBGRA, video::PixelFormat::kRGhA, video::PixelFormat::kx420}) {
    SCOPED_TRACE(static_cast<uint32_t>(format));
    Collector out;
    X11WindowCapture facility(session_->display());
    ASSERT_TRUE(capture(facility.displayFilter(screen(), std::vector<Window>{}), config(1280, 800, format), out,
                        [&] { return out.lastComplete() != nullptr; }));
    const auto picture = out.lastComplete();
    ASSERT_EQ(picture->format(), format);
    ASSERT_EQ(picture->width(), 1280);
    for (size_t i = 0; i < kBars.size(); ++i) {
      const uint32_t got = colourAt(*picture, 100 + 40 * static_cast<int>(i) + 20, 220);
      EXPECT_TRUE(near(got, kBars[i], format == video::PixelFormat::kx420 ? 24 : 2))
          << "bar " << i << ": " << std::hex << got << " for " << kBars[i];
    }
  }
  session_->kill(pid);
}

TEST_F(X11DisplayStreamTest, AnAreaLeavesOutTheWindowsItIsToldTo) {
  // The window above is brown, a colour neither the bars nor the background of the window below has.
  constexpr uint32_t kBrown = 0x804020;
  // The window below under a white background the server paints, and under none, as toolkits that
  // paint every pixel themselves have it: nothing but its application then paints its new picture.
  for (const char* background : {"ffffff", "none"}) {
    SCOPED_TRACE(background);
    const pid_t below = client("TalBelow", "320x240+100+100", {"--bars", "--background", background});
    const pid_t above = client("TalAbove", "100x100+140+140", {"--background", "804020"});
    unsigned long aboveWindow = 0;
    ASSERT_TRUE(eventually([&] { return (aboveWindow = session_->clientWindow(above)) != 0; }));
    X11WindowCapture facility(session_->display());
    struct Case {
      const char* name;
      ContentFilter filter;
      bool leftOut;
    };
    const Case cases[] = {
        {"nothing left out", facility.displayFilter(screen(), std::vector<RunningApplication>{}, {}), false},
        {"its application left out",
         facility.displayFilter(screen(), std::vector<RunningApplication>{{above, std::nullopt, "above"}}, {}), true},
        {"its window left out",
         facility.displayFilter(screen(),
                                std::vector<Window>{Window{static_cast<uint32_t>(aboveWindow), {}, {}, {}, 0, true}}),
         true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The window below does not paint while the stream starts, so that its picture still holds what
      // the screen showed there, the window above included; it is let go once a picture came.
      ::kill(below, SIGSTOP);
      struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
      } resume{below};
      bool resumed = false;
      // The area (120, 120)–(320, 320): the points (200, 200) and (160, 180), on the cyan and the
      // yellow bars of the window below and under the window above, lie at (80, 80) and (40, 60) in it.
      const auto shows = [&](const video::PixelBuffer& picture, uint32_t cyan, uint32_t yellow) {
        return near(colourAt(picture, 80, 80), cyan, 2) && near(colourAt(picture, 40, 60), yellow, 2);
      };
      Collector out;
      ASSERT_TRUE(capture(c.filter, config(200, 200, video::PixelFormat::kBGRA, Bounds{120, 120, 200, 200}), out, [&] {
        const auto picture = out.lastComplete();
        if (!picture) return false;
        if (!std::exchange(resumed, true)) ::kill(below, SIGCONT);
        return c.leftOut ? shows(*picture, 0x00ffff, 0xffff00) : shows(*picture, kBrown, kBrown);
      }));
      if (!c.leftOut) continue;
      // Not one picture showed the window left out, not even before the window below painted again.
      for (const auto& sample : out.samples()) {
        if (sample.status != FrameStatus::complete || !sample.image) continue;
        EXPECT_EQ(sample.image->width(), 200);
        for (const auto& [x, y] : {std::pair{80, 80}, std::pair{40, 60}}) {
          const uint32_t got = colourAt(*sample.image, x, y);
          EXPECT_FALSE(near(got, kBrown, 2)) << std::hex << got << " at " << std::dec << x << "," << y;
        }
      }
    }
    session_->kill(above);
    session_->kill(below);
  }
}

TEST_F(X11DisplayStreamTest, IdleWhileNothingChangesCompleteAfterARepaint) {
  Collector out;
  X11WindowCapture facility(session_->display());
  pid_t pid = 0;
  const auto filter = facility.displayFilter(screen(), std::vector<Window>{});
  ASSERT_TRUE(capture(filter, config(100, 100, video::PixelFormat::kBGRA, Bounds{900, 500, 100, 100}), out, [&] {
    if (out.count(FrameStatus::idle) < 3) return false;
    if (pid == 0) pid = client("TalLate", "80x80+910+510");
    const auto last = out.lastComplete();
    return last && near(colourAt(*last, 15, 50), 0xffffff, 2);
  }));
  const auto samples = out.samples();
  EXPECT_EQ(samples.front().status, FrameStatus::complete);
  EXPECT_GE(out.count(FrameStatus::complete), 2u);
  for (const auto& s : samples) {
    EXPECT_EQ(s.image != nullptr, s.status == FrameStatus::complete);
    EXPECT_GT(s.presentationHostTicks, 0u);
  }
  session_->kill(pid);
}

TEST_F(X11DisplayStreamTest, SuspendedWhileTheDisplaySleeps) {
  ::Display* d = XOpenDisplay(session_->display().c_str());
  ASSERT_NE(d, nullptr);
  int event = 0, error = 0;
  if (!DPMSQueryExtension(d, &event, &error) || !DPMSCapable(d)) {
    XCloseDisplay(d);
    GTEST_SKIP() << "this server has no display power management";
  }
  DPMSEnable(d);
  XSync(d, False);
  X11WindowCapture facility(session_->display());
  Collector out;
  bool slept = false;
  ASSERT_TRUE(capture(facility.displayFilter(screen(), std::vector<Window>{}),
                      config(64, 64, video::PixelFormat::kBGRA, Bounds{0, 0, 64, 64}), out, [&] {
                        if (!slept && out.count(FrameStatus::complete) >= 1) {
                          DPMSForceLevel(d, DPMSModeOff);
                          XSync(d, False);
                          slept = true;
                        }
                        return out.count(FrameStatus::suspended) >= 2;
                      }));
  DPMSForceLevel(d, DPMSModeOn);
  DPMSDisable(d);
  XCloseDisplay(d);
  for (const auto& s : out.samples()) EXPECT_EQ(s.image != nullptr, s.status == FrameStatus::complete);
}

TEST_F(X11DisplayStreamTest, ThePointerIsDrawnOnlyWhenAsked) {
  session_->movePointer(1100, 300);
  X11WindowCapture facility(session_->display());
  const auto filter = facility.displayFilter(screen(), std::vector<Window>{});
  std::array<std::vector<uint8_t>, 2> pictures;
  for (const bool cursor : {false, true}) {
    Collector out;
    auto c = config(64, 64, video::PixelFormat::kBGRA, Bounds{1080, 280, 64, 64});
    c.showsCursor = cursor;
    ASSERT_TRUE(capture(filter, c, out, [&] { return out.lastComplete() != nullptr; }));
    const auto p = out.lastComplete();
    for (int y = 0; y < 64; ++y) {
      const auto row = p->row(0, y);
      pictures[cursor].insert(pictures[cursor].end(), row.begin(), row.end());
    }
  }
  EXPECT_NE(pictures[0], pictures[1]);
}

TEST_F(X11DisplayStreamTest, WindowTakesInEveryFormatAreOneToOneAndBlankWhileUnmapped) {
  const pid_t pid = client("TalWindow", "320x240+100+100");
  unsigned long w = 0;
  ASSERT_TRUE(eventually([&] { return (w = session_->clientWindow(pid)) != 0; }));
  X11WindowCapture facility(session_->display());
  const auto filter = facility.windowFilter(Window{static_cast<uint32_t>(w), {}, {}, {100, 100, 320, 240}, 0, true});
  for (const auto format : {video::PixelFormat::kBGRA, video::PixelFormat::kRGhA, video::PixelFormat::kx420}) {
    SCOPED_TRACE(static_cast<uint32_t>(format));
    Collector out;
    ASSERT_TRUE(capture(filter, config(400, 240, format), out, [&] { return out.lastComplete() != nullptr; }));
    const auto picture = out.lastComplete();
    EXPECT_EQ(picture->width(), 400);
    for (size_t i = 0; i < kBars.size(); ++i) {
      const uint32_t got = colourAt(*picture, 40 * static_cast<int>(i) + 20, 120);
      EXPECT_TRUE(near(got, kBars[i], format == video::PixelFormat::kx420 ? 24 : 2)) << "bar " << i << std::hex << got;
    }
    EXPECT_TRUE(near(colourAt(*picture, 360, 120), 0x000000, 2)) << "padded black past the window";
  }

  // Idle while nothing changes, blank while unmapped, a complete picture once mapped again.
  ::Display* d = XOpenDisplay(session_->display().c_str());
  ASSERT_NE(d, nullptr);
  Collector out;
  bool unmapped = false, remapped = false;
  ASSERT_TRUE(capture(filter, config(320, 240, video::PixelFormat::kBGRA), out, [&] {
    // Idle while nothing changes; then unmapped.
    if (!unmapped && out.count(FrameStatus::complete) >= 1 && out.count(FrameStatus::idle) >= 2) {
      XUnmapWindow(d, w);
      XSync(d, False);
      unmapped = true;
    }
    if (unmapped && !remapped && out.count(FrameStatus::blank) >= 1) {
      out.clear();
      XMapWindow(d, w);
      XSync(d, False);
      remapped = true;
    }
    return remapped && out.count(FrameStatus::complete) >= 1;
  }));
  XCloseDisplay(d);
  session_->kill(pid);
}

// A collector that keeps every picture holds all the buffers a stream may hand out: a change then is told
// as a dropped picture at each interval, until a buffer comes back and the change is taken, though nothing
// changed since.
TEST_F(X11DisplayStreamTest, PicturesNoBufferCouldTakeAreToldAsDroppedAndTakenOnceOneIsFree) {
  const pid_t pid =
      session_->spawnWithInput(TAL_X11_TEST_CLIENT, {"TalHeld", "--geometry", "320x240+100+100", "--bars"});
  ASSERT_TRUE(session_->waitForManagedClient(pid));
  unsigned long w = 0;
  ASSERT_TRUE(eventually([&] { return (w = session_->clientWindow(pid)) != 0; }));
  X11WindowCapture facility(session_->display());
  struct Case {
    const char* name;
    ContentFilter filter;
    std::optional<Bounds> source;
    bool mark;  // the change: the grey block on, or off again
  };
  const Case cases[] = {
      {"window",
       facility.windowFilter(Window{static_cast<uint32_t>(w), {}, {}, {100, 100, 320, 240}, 0, true}),
       {},
       true},
      {"display", facility.displayFilter(screen(), std::vector<Window>{}), Bounds{100, 100, 320, 240}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collector out;
    auto configuration = config(320, 240, video::PixelFormat::kBGRA, c.source);
    configuration.queueDepth = 1;
    bool changed = false, released = false;
    ASSERT_TRUE(capture(c.filter, configuration, out,
                        [&] {
                          if (!changed && out.count(FrameStatus::complete) == 1) {
                            EXPECT_TRUE(session_->tell(pid, c.mark ? "mark on" : "mark off"));
                            changed = true;
                          }
                          if (changed && !released && out.dropped() >= 3) {
                            out.clear();  // the one buffer back
                            released = true;
                          }
                          return released && out.lastComplete() != nullptr;
                        }))
        << "dropped " << out.dropped();
    EXPECT_TRUE(near(colourAt(*out.lastComplete(), 10, 10), c.mark ? 0x808080 : 0xffffff, 2))
        << std::hex << colourAt(*out.lastComplete(), 10, 10);
  }
  session_->kill(pid);
}

// Pixels of the picture within `tolerance` of the colour.
size_t pixelsNear(const video::PixelBuffer& picture, uint32_t colour, int tolerance = 2) {
  size_t n = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) n += near(colourAt(picture, x, y), colour, tolerance);
  }
  return n;
}

// A new window's picture starts as a copy of the screen where it lies; where a left-out window could be
// seen then, the picture shows what lies beneath until the new window's application paints there,
// wherever the left-out window is by the time of the next picture.
TEST_F(X11DisplayStreamTest, ALeftOutApplicationNeverShowsThroughANewWindow) {
  constexpr uint32_t kSecret = 0xb04010;
  struct Case {
    const char* name;
    bool secretAbove;               // kept above other windows, so the new one maps under it
    std::vector<std::string> look;  // the new window's
    const char* secretThen;         // told to the left-out window once the new one is up
  };
  const std::vector<std::string> neverPaints{"--background", "none"};
  const Case cases[] = {
      {"mapped above it, never painting", false, neverPaints, nullptr},
      {"mapped under it, never painting", true, neverPaints, nullptr},
      {"mapped under it, which then moves away", true, neverPaints, "move 900 600"},
      {"mapped under it, which then goes", true, neverPaints, "unmap"},
      {"mapped above it, painting late", false, {"--background", "none", "--bars", "--paint-after", "250"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> secretArgs{"TalSecret", "--geometry", "400x300+300+200", "--background", "b04010"};
    if (c.secretAbove) secretArgs.emplace_back("--above");
    const pid_t secret = session_->spawnWithInput(TAL_X11_TEST_CLIENT, secretArgs);
    ASSERT_TRUE(session_->waitForManagedClient(secret));
    X11WindowCapture facility(session_->display());
    const auto filter =
        facility.displayFilter(screen(), std::vector<RunningApplication>{{secret, std::nullopt, "secret"}}, {});
    const bool paints = std::find(c.look.begin(), c.look.end(), "--bars") != c.look.end();
    pid_t fresh = 0;
    size_t mapped = 0;  // samples when the new window was up
    size_t after = 0;   // samples when the left-out window was told
    std::atomic<size_t> pictures{0}, leaking{0};
    std::atomic<uint32_t> lastAtBars{0};
    Collector out;
    out.lookAtEach([&](const video::PixelBuffer& picture) {
      ++pictures;
      if (pixelsNear(picture, kSecret) > 0) ++leaking;
      lastAtBars = colourAt(picture, 70 + 45 * 2 + 20, 200);
    });
    // The area (250, 150)–(750, 550); the new window's client area lies at (70, 70) in it, its cyan
    // bar at 160–205.
    ASSERT_TRUE(capture(filter, config(500, 400, video::PixelFormat::kBGRA, Bounds{250, 150, 500, 400}), out,
                        [&] {
                          if (fresh == 0) {
                            if (pictures == 0) return false;
                            std::vector<std::string> args{"TalFresh", "--geometry", "360x260+320+220"};
                            args.insert(args.end(), c.look.begin(), c.look.end());
                            fresh = session_->spawn(TAL_X11_TEST_CLIENT, args);
                            EXPECT_TRUE(session_->waitForManagedClient(fresh));
                            mapped = out.samples().size();
                            return false;
                          }
                          // The left-out window moves or goes once the stream has seen the new one.
                          if (after == 0) {
                            if (out.samples().size() < mapped + 3) return false;
                            if (c.secretThen) {
                              EXPECT_TRUE(session_->tell(secret, c.secretThen));
                            }
                            after = out.samples().size();
                            return false;
                          }
                          // Pictures for a second after; a window that paints, until its bars are seen.
                          if (out.samples().size() < after + 20) return false;
                          return !paints || near(lastAtBars, kBars[2], 2);
                        }))
        << std::hex << lastAtBars;
    EXPECT_EQ(leaking, 0u) << "of " << pictures << " pictures";
    EXPECT_GE(pictures, 2u);
    session_->kill(fresh);
    session_->kill(secret);
  }
}

// A window that goes between the last event the grabber read and the picture is only missing from the
// picture, which is still read: at once when its picture was never named, else (its last picture kept
// by the name) once its going is read.
TEST_F(X11DisplayStreamTest, AWindowThatGoesWhileThePictureIsComposedIsOnlyMissingFromIt) {
  const pid_t secret = client("TalSecret", "100x100+600+500", {"--background", "b04010"});
  X11WindowCapture facility(session_->display());
  const auto filter =
      facility.displayFilter(screen(), std::vector<RunningApplication>{{secret, std::nullopt, "secret"}}, {});
  const struct {
    const char* name;
    bool destroyed;
    bool named;  // its picture copied once before it went
  } cases[] = {
      {"destroyed", true, true},
      {"unmapped", false, true},
      {"destroyed before its picture was named", true, false},
      {"unmapped before its picture was named", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::Display* d = XOpenDisplay(session_->display().c_str());
    ::Display* other = XOpenDisplay(session_->display().c_str());
    ASSERT_TRUE(d != nullptr && other != nullptr);
    auto grabber = X11DisplayGrabber::open(d, filter, Bounds{0, 0, 400, 300});
    ASSERT_TRUE(grabber && grabber->composed());
    XSetWindowAttributes a{};
    a.background_pixel = 0x2060c0;
    a.override_redirect = True;
    const ::Window w = XCreateWindow(other, DefaultRootWindow(other), 50, 50, 100, 80, 0, CopyFromParent, InputOutput,
                                     CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XMapWindow(other, w);
    XSync(other, False);
    auto picture = video::PixelBuffer::make(video::PixelFormat::kBGRA, 400, 300);
    const auto shown = [&] { return near(colourAt(*picture, 100, 90), 0x2060c0, 2); };
    if (c.named) {
      ASSERT_TRUE(eventually([&] { return grabber->grab() && grabber->convert(*picture) && shown(); }));
    } else {
      // The grabber reads that the window came, and makes no picture.
      XSync(d, False);
      std::vector<XEvent> events(static_cast<size_t>(XEventsQueued(d, QueuedAfterReading)));
      for (XEvent& e : events) XNextEvent(d, &e);
      x11::XErrorTrap trap(d);
      grabber->prepare(events);
      for (const XEvent& e : events) grabber->handle(e);
      grabber->settle();
    }
    if (c.destroyed) {
      XDestroyWindow(other, w);
    } else {
      XUnmapWindow(other, w);
    }
    XSync(other, False);
    // The grabber has not read that the window went: it still copies it in.
    ASSERT_TRUE(grabber->grab([] {}));
    ASSERT_TRUE(grabber->convert(*picture));
    if (!c.named) {
      EXPECT_FALSE(shown());
    }
    ASSERT_TRUE(grabber->grab());
    ASSERT_TRUE(grabber->convert(*picture));
    EXPECT_FALSE(shown());
    grabber.reset();
    XCloseDisplay(other);
    XCloseDisplay(d);
  }
  session_->kill(secret);
}

// Windows made and destroyed, or put into each other and back on the root, as fast as a client can,
// around a left-out window and over a window that keeps changing: the take starts, and every interval is
// told once, as a picture, idle or dropped.
TEST_F(X11DisplayStreamTest, AStormOfWindowsAroundALeftOutOneCostsNoInterval) {
  const pid_t secret = client("TalSecret", "120x120+200+160", {"--background", "b04010"});
  const pid_t moving = client("TalMoving", "320x240+60+60", {"--bars", "--animate", "--fps", "10"});
  for (const char* kind : {"--every", "--reparent"}) {
    SCOPED_TRACE(kind);
    std::vector<std::string> args{"--windows", "60", "--every", "0", "--seconds", "60", "--area", "400x300+0+0"};
    if (std::string(kind) == "--reparent") args.emplace_back(kind);
    const pid_t storm = session_->spawn(TAL_X11_WINDOW_STORM, args);
    X11WindowCapture facility(session_->display());
    const auto filter =
        facility.displayFilter(screen(), std::vector<RunningApplication>{{secret, std::nullopt, "secret"}}, {});
    Collector out;
    std::atomic<size_t> leaked{0};
    out.lookAtEach([&](const video::PixelBuffer& picture) { leaked += pixelsNear(picture, 0xb04010); });
    auto c = config(400, 300, video::PixelFormat::kBGRA, Bounds{0, 0, 400, 300});
    c.minimumFrameIntervalTimescale = 10;
    ASSERT_TRUE(capture(filter, c, out, [&] { return out.samples().size() + out.dropped() >= 40; }));
    session_->kill(storm);
    // Told at most once: no sample stands before its interval. Told at least once: intervals left
    // untold would leave every sample after them that much further behind (a quarter of them, ten
    // intervals by the end), while a busy machine only makes some ticks late (by the interval's own
    // questions after a late wake-up, a round trip to a server the storm keeps busy).
    const auto behind = out.behind(100'000'000);
    const std::string told = fmt::format("{} samples, {} dropped", out.samples().size(), out.dropped());
    ASSERT_GE(behind.size(), 4u) << told;
    EXPECT_GE(*std::min_element(behind.begin(), behind.end()), -0.05) << told;
    EXPECT_LT(*std::min_element(behind.begin() + static_cast<ptrdiff_t>(behind.size() / 2), behind.end()), 3) << told;
    EXPECT_GE(out.count(FrameStatus::complete), 3u) << told;
    EXPECT_EQ(leaked.load(), 0u);
  }
  session_->kill(moving);
  session_->kill(secret);
}

// Windows put into another top-level and back on the root, as fast as a client can: the grabber keeps
// up from the events alone, without a question to the server for each (a server that does not answer
// meanwhile does not hold it).
TEST_F(X11DisplayStreamTest, WindowsPutIntoOthersAreFollowedWithoutAskingTheServer) {
  std::string why;
  const auto bare = XvfbSession::start(false, &why);
  ASSERT_NE(bare, nullptr) << why;
  ::Display* d = XOpenDisplay(bare->display().c_str());
  ::Display* other = XOpenDisplay(bare->display().c_str());
  ASSERT_TRUE(d != nullptr && other != nullptr);
  const auto make = [&](::Window parent, int x, int y, unsigned long colour) {
    XSetWindowAttributes a{};
    a.background_pixel = colour;
    a.override_redirect = True;
    const ::Window w = XCreateWindow(other, parent, x, y, 60, 40, 0, CopyFromParent, InputOutput, CopyFromParent,
                                     CWBackPixel | CWOverrideRedirect, &a);
    XMapWindow(other, w);
    return w;
  };
  const ::Window host = make(DefaultRootWindow(other), 0, 0, 0x808080);
  XResizeWindow(other, host, 400, 300);
  std::vector<::Window> storm;
  for (int i = 0; i < 50; ++i) storm.push_back(make(DefaultRootWindow(other), 5 * i, 4 * i, 0x404040 + i));
  XSync(other, False);
  // Leaves out a process without windows: every picture is composed.
  ContentFilter filter;
  filter.kind = ContentFilter::Kind::displayExcludingApplications;
  filter.contentRect = Bounds{0, 0, 1280, 800};
  filter.excludedApplications = {std::numeric_limits<int32_t>::max()};
  auto grabber = X11DisplayGrabber::open(d, filter, Bounds{0, 0, 400, 300});
  ASSERT_TRUE(grabber && grabber->composed());
  for (int step = 0; step < 400; ++step) {
    const ::Window w = storm[static_cast<size_t>(step) % storm.size()];
    if ((step / storm.size()) % 2 == 0) {
      XReparentWindow(other, w, host, step % 300, step % 200);
    } else {
      XReparentWindow(other, w, DefaultRootWindow(other), step % 300, step % 200);
    }
  }
  XSync(other, False);
  XSync(d, False);
  std::vector<XEvent> events(static_cast<size_t>(XEventsQueued(d, QueuedAfterReading)));
  for (XEvent& e : events) XNextEvent(d, &e);
  EXPECT_GE(events.size(), 400u);
  bare->stopServer();
  std::atomic<bool> handled{false};
  std::thread handler([&] {
    x11::XErrorTrap trap(d);
    grabber->prepare(events);
    for (const XEvent& e : events) grabber->handle(e);
    grabber->settle();
    handled = true;
  });
  const bool quick = eventually([&] { return handled.load(); }, 5);
  bare->continueServer();
  handler.join();
  EXPECT_TRUE(quick) << "the events were handled only once the server answered again";
  auto picture = video::PixelBuffer::make(video::PixelFormat::kBGRA, 400, 300);
  ASSERT_TRUE(grabber->grab());
  ASSERT_TRUE(grabber->convert(*picture));
  grabber.reset();
  XCloseDisplay(other);
  XCloseDisplay(d);
}

// What an area take leaving an application out showed: pictures, those with any pixel of the left-out
// colour, and the colour last seen at one point.
struct Watch {
  std::atomic<size_t> pictures{0}, leaking{0}, leakingFrom{0};
  std::atomic<size_t> from{SIZE_MAX};  // pictures from this one on are counted in leakingFrom
  std::atomic<uint32_t> probe{0};
  int probeX = 0, probeY = 0;
};

constexpr uint32_t kSecret = 0xb04010;

class X11LeftOutTest : public X11DisplayStreamTest {
 protected:
  // The suite's desktop with openbox, and one of this test's own without a window manager.
  struct Desk {
    XvfbSession* session;
    bool managed;
  };
  std::vector<Desk> desks() {
    std::string why;
    bare_ = XvfbSession::start(false, &why);
    EXPECT_NE(bare_, nullptr) << why;
    std::vector<Desk> out{{session_, true}};
    if (bare_) out.push_back({bare_.get(), false});
    return out;
  }
  // Starts the test client (class first) with a pipe to its input; back once its window is up.
  static pid_t start(const Desk& desk, const std::vector<std::string>& args) {
    const pid_t pid = desk.session->spawnWithInput(TAL_X11_TEST_CLIENT, args);
    if (desk.managed) {
      EXPECT_TRUE(desk.session->waitForManagedClient(pid));
    } else {
      EXPECT_NE(desk.session->waitForViewableWindowOfClass(args.front()), 0u);
    }
    return pid;
  }
  static unsigned long windowOf(const Desk& desk, pid_t pid, const std::string& cls) {
    return desk.managed ? desk.session->clientWindow(pid) : desk.session->waitForViewableWindowOfClass(cls);
  }
  // An area take of (250, 150)–(750, 550) leaving out the application of `secret`, until `step`
  // (given the samples told so far) says it is done; every picture is looked at.
  bool take(const Desk& desk, pid_t secret, Watch& w, const std::function<bool(size_t)>& step) {
    X11WindowCapture facility(desk.session->display());
    const auto filter =
        facility.displayFilter(screen(), std::vector<RunningApplication>{{secret, std::nullopt, "secret"}}, {});
    Collector out;
    out.lookAtEach([&](const video::PixelBuffer& picture) {
      const size_t at = w.pictures++;
      if (pixelsNear(picture, kSecret) > 0) {
        ++w.leaking;
        if (at >= w.from) ++w.leakingFrom;
      }
      w.probe = colourAt(picture, w.probeX, w.probeY);
    });
    return capture(
        filter, config(500, 400, video::PixelFormat::kBGRA, Bounds{250, 150, 500, 400}), out,
        [&] { return step(out.samples().size()); }, desk.session);
  }

  std::unique_ptr<XvfbSession> bare_;
};

// The parent of a window, and its place in it; 0 when it cannot be told.
::Window parentOf(const std::string& display, ::Window w) {
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return 0;
  ::Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  {
    x11::XErrorTrap trap(d);
    if (!XQueryTree(d, w, &root, &parent, &children, &count)) parent = 0;
  }
  if (children) XFree(children);
  XCloseDisplay(d);
  return parent;
}

// Windows on screen before the take may hold a left-out window's picture from any time before it: none
// is shown until its application has painted it since (what lies beneath shows meanwhile).
TEST_F(X11LeftOutTest, WindowsOnScreenBeforeTheTakeNeverShowTheLeftOutApplication) {
  struct Case {
    const char* name;
    bool secretFirst;               // the left-out window comes up first, the other over it
    std::vector<std::string> look;  // the other window's
    const char* secretThen;         // told to the left-out window before the take
  };
  const Case cases[] = {
      {"a window over it that never paints", true, {"--background", "none"}, nullptr},
      {"a window under it that it then leaves", false, {"--background", "none"}, "move 900 600"},
      {"a window over it that paints late", true, {"--background", "none", "--bars", "--paint-after", "1500"}, nullptr},
  };
  for (const Desk& desk : desks()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (desk.managed ? ", openbox" : ", no window manager"));
      std::vector<std::string> otherArgs{"TalOther", "--geometry", "360x260+320+220"};
      otherArgs.insert(otherArgs.end(), c.look.begin(), c.look.end());
      const std::vector<std::string> secretArgs{"TalSecret", "--geometry", "400x300+300+200", "--background", "b04010"};
      pid_t secret = 0, other = 0;
      if (c.secretFirst) {
        secret = start(desk, secretArgs);
        other = start(desk, otherArgs);
      } else {
        other = start(desk, otherArgs);
        secret = start(desk, secretArgs);
      }
      if (c.secretThen) {
        const unsigned long w = windowOf(desk, secret, "TalSecret");
        ASSERT_TRUE(desk.session->tell(secret, c.secretThen));
        // Moved: its place on the root changed.
        ::Display* d = XOpenDisplay(desk.session->display().c_str());
        ASSERT_NE(d, nullptr);
        EXPECT_TRUE(eventually([&] {
          int x = 0, y = 0;
          ::Window child = 0;
          x11::XErrorTrap trap(d);
          return XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child) && x == 900 && y == 600;
        }));
        XCloseDisplay(d);
      }
      const bool paints = std::find(c.look.begin(), c.look.end(), "--bars") != c.look.end();
      Watch w;
      w.probeX = 70 + 45 * 2 + 20;  // the other window's cyan bar
      w.probeY = 200;
      ASSERT_TRUE(take(desk, secret, w,
                       [&](size_t samples) { return samples >= 12 && (!paints || near(w.probe, kBars[2], 2)); }))
          << std::hex << w.probe;
      EXPECT_EQ(w.leaking, 0u) << "of " << w.pictures << " pictures";
      desk.session->kill(other);
      desk.session->kill(secret);
    }
  }
}

// The server's copies within a window (a child window moved) and the application's own (a view scrolled
// with XCopyArea) carry what the window never painted: a left-out window seen where it was mapped.
TEST_F(X11LeftOutTest, CopiesWithinAWindowNeverShowTheLeftOutApplication) {
  struct Case {
    const char* name;
    std::vector<std::string> look;  // the window mapped over the left-out one during the take
    std::vector<const char*> then;  // told to it, a picture apart
  };
  const Case cases[] = {
      {"its unpainted child moved",
       {"--background", "808080", "--child", "150x100+20+20", "--child-background", "none"},
       {"child-move 180 140", "child-move 100 60"}},
      {"its unpainted view scrolled", {"--background", "none"}, {"scroll 40", "scroll 40"}},
  };
  for (const Desk& desk : desks()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (desk.managed ? ", openbox" : ", no window manager"));
      const pid_t secret = start(desk, {"TalSecret", "--geometry", "400x300+300+200", "--background", "b04010"});
      pid_t other = 0;
      size_t told = 0, at = 0;
      Watch w;
      ASSERT_TRUE(take(desk, secret, w, [&](size_t samples) {
        if (other == 0) {
          if (samples < 2) return false;
          std::vector<std::string> args{"TalOther", "--geometry", "360x260+320+220"};
          args.insert(args.end(), c.look.begin(), c.look.end());
          other = start(desk, args);
          at = samples;
          return false;
        }
        if (told < c.then.size()) {
          if (samples < at + 3) return false;
          EXPECT_TRUE(desk.session->tell(other, c.then[told++]));
          at = samples;
          return false;
        }
        return samples >= at + 12;
      }));
      EXPECT_EQ(w.leaking, 0u) << "of " << w.pictures << " pictures";
      desk.session->kill(other);
      desk.session->kill(secret);
    }
  }
}

// A left-out application's windows are its own whether they say so or not: the process of the X client
// that made them counts. Each comes up while the take runs.
TEST_F(X11LeftOutTest, WindowsTheLeftOutApplicationDoesNotLabelAreLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // the left-out client's
  };
  const Case cases[] = {
      {"a popup without _NET_WM_PID", {"--popup", "300x200+350+250"}},
      {"a second top-level without _NET_WM_PID", {"--second", "300x200+350+250"}},
      {"_NET_WM_PID set after the map", {"--pid-after", "300"}},
  };
  for (const Desk& desk : desks()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (desk.managed ? ", openbox" : ", no window manager"));
      // The filter names a process: the application's process waits for a line before it becomes the
      // test client.
      std::vector<std::string> args{"-c",
                                    "read go && exec \"$0\" \"$@\"",
                                    TAL_X11_TEST_CLIENT,
                                    "TalSecret",
                                    "--geometry",
                                    "400x300+300+200",
                                    "--background",
                                    "b04010"};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      const pid_t secret = desk.session->spawnWithInput("/bin/sh", args);
      Watch w;
      size_t seen = 0;
      bool told = false;
      ASSERT_TRUE(take(desk, secret, w, [&](size_t samples) {
        if (!told) {
          if (samples < 2) return false;
          EXPECT_TRUE(desk.session->tell(secret, "go"));
          told = true;
          return false;
        }
        if (seen == 0) {
          const bool up = desk.managed ? desk.session->clientWindow(secret) != 0
                                       : desk.session->waitForViewableWindowOfClass("TalSecret", 0) != 0;
          if (!up) return false;
          seen = samples;
        }
        return samples >= seen + 15;
      }));
      EXPECT_GT(seen, 0u);
      EXPECT_EQ(w.leaking, 0u) << "of " << w.pictures << " pictures";
      desk.session->kill(secret);
    }
  }
}

// Another client labels its window with the left-out application's process while the take runs: from
// then on it is left out.
TEST_F(X11LeftOutTest, AWindowLabelledWhileTheTakeRunsIsLeftOutFromThen) {
  const Desk desk{session_, true};
  const pid_t secret = start(desk, {"TalSecret", "--geometry", "100x100+900+600", "--background", "b04010"});
  // Pictures keep coming after the label.
  const pid_t moving = start(desk, {"TalMoving", "--geometry", "120x80+620+440", "--bars", "--animate", "--fps", "10"});
  ::Display* d = XOpenDisplay(session_->display().c_str());
  ASSERT_NE(d, nullptr);
  XSetWindowAttributes a{};
  a.background_pixel = kSecret;
  a.override_redirect = True;
  const ::Window w = XCreateWindow(d, DefaultRootWindow(d), 350, 250, 300, 200, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
  XMapWindow(d, w);
  XSync(d, False);
  Watch watch;
  bool labelled = false;
  size_t at = 0;
  ASSERT_TRUE(take(desk, secret, watch, [&](size_t samples) {
    if (!labelled) {
      if (samples < 3) return false;
      const long pid = secret;
      XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
      XSync(d, False);
      labelled = true;
      // The picture that may have been composed meanwhile, and the one after.
      watch.from = watch.pictures + 2;
      at = samples;
      return false;
    }
    return samples >= at + 12;
  }));
  EXPECT_GT(watch.leaking, 0u) << "shown before it was labelled";
  EXPECT_EQ(watch.leakingFrom, 0u) << "of " << watch.pictures << " pictures";
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  session_->kill(moving);
  session_->kill(secret);
}

// A left-out window embedded in another application's window, at any depth (a frame, the host, its
// socket), before the take or while it runs, is left out of that window's picture: the rest shows.
TEST_F(X11LeftOutTest, ALeftOutWindowInsideAnotherWindowIsLeftOut) {
  for (const Desk& desk : desks()) {
    for (const bool duringTake : {false, true}) {
      SCOPED_TRACE(std::string(duringTake ? "embedded while the take runs" : "embedded before the take") +
                   (desk.managed ? ", openbox" : ", no window manager"));
      const pid_t secret = start(desk, {"TalSecret", "--geometry", "400x300+800+450", "--background", "b04010"});
      const unsigned long plug = windowOf(desk, secret, "TalSecret");
      // The host's client area lies at (-100, -100) in the area, its socket (and the window put in
      // it) at (0, 0); the host's green shows at (400, 250).
      const pid_t host = start(
          desk, {"TalHost", "--geometry", "600x400+150+50", "--background", "20a040", "--socket", "300x200+100+100"});
      const auto embed = [&] {
        const ::Window before = parentOf(desk.session->display(), plug);
        EXPECT_TRUE(desk.session->tell(host, "embed TalSecret"));
        EXPECT_TRUE(eventually([&] {
          const ::Window now = parentOf(desk.session->display(), plug);
          return now != 0 && now != before;
        }));
      };
      if (!duringTake) embed();
      Watch w;
      w.probeX = 400;
      w.probeY = 250;
      size_t at = 0;
      ASSERT_TRUE(take(desk, secret, w,
                       [&](size_t samples) {
                         if (duringTake && at == 0) {
                           if (samples < 3) return false;
                           embed();
                           at = samples;
                           return false;
                         }
                         return samples >= at + 12 && near(w.probe, 0x20a040, 2);
                       }))
          << std::hex << w.probe;
      EXPECT_EQ(w.leaking, 0u) << "of " << w.pictures << " pictures";
      desk.session->kill(host);
      desk.session->kill(secret);
    }
  }
}

}  // namespace
}  // namespace platform::capture
