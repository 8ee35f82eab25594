// The screen source on the simulated screen and movie writer, in virtual time.
#include "screen/capture/screen_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "base/executor.h"
#include "platform/capture/sim_capture_service.h"
#include "platform/capture/sim_window_capture.h"
#include "platform/display/sim_display_server.h"
#include "platform/media/sim_movie_file_writer.h"
#include "platform/privacy/sim_permission_probe.h"
#include "platform/windows/sim_window_list.h"
#include "screen/capture/screen_events.h"
#include "screen/capture/test_dir.h"

namespace tal::screen {
namespace {

using platform::capture::CaptureError;
using platform::capture::ContentFilter;
using platform::capture::FrameStatus;
using platform::capture::SimCaptureStream;
using platform::capture::StreamSample;
using platform::display::SimDisplayServer;
using platform::media::SimWriterScript;
using platform::privacy::Permission;
using platform::video::PixelFormat;
using State = StartStateMachine::State;

constexpr int64_t kMs = 1'000'000;
constexpr int64_t kSecond = 1'000'000'000;
constexpr int32_t kOwnPid = 4242;

// The simulated writer, with writers that refuse ten-bit settings and inputs that are busy for
// their first appends when a test asks.
class PickyFactory final : public platform::media::MovieFileWriterFactory {
 public:
  bool refuseTenBit = false;
  int busyAppends = 0;
  // Writers keep the pictures they take, as an encoder still working on them does, and take no more
  // while they hold this many; none: they keep nothing.
  std::optional<size_t> holdPictures;
  std::vector<std::shared_ptr<const platform::video::PixelBuffer>> held;
  platform::media::SimMovieFileWriterFactory sim;

  std::expected<std::unique_ptr<platform::media::MovieFileWriter>, std::string> create(
      const std::string& path, platform::media::FileType type) override {
    auto inner = sim.create(path, type);
    if (!inner) return std::unexpected(inner.error());
    return std::make_unique<Writer>(std::move(*inner), *this);
  }

 private:
  class Writer final : public platform::media::MovieFileWriter {
   public:
    Writer(std::unique_ptr<platform::media::MovieFileWriter> inner, PickyFactory& f) : in_(std::move(inner)), f_(f) {}
    void setShouldOptimizeForNetworkUse(bool on) override { in_->setShouldOptimizeForNetworkUse(on); }
    void setMovieFragmentInterval(std::optional<platform::media::MediaTime> i) override {
      in_->setMovieFragmentInterval(i);
    }
    bool canApply(const platform::media::InputSettings& s) const override {
      const auto* hevc = std::get_if<platform::media::HevcVideoSettings>(&s);
      if (f_.refuseTenBit && hevc && hevc->profile == platform::media::HevcProfile::kMain10AutoLevel) return false;
      return in_->canApply(s);
    }
    bool canAdd(const platform::media::InputDescription& d) const override { return in_->canAdd(d); }
    platform::media::InputID add(const platform::media::InputDescription& d) override { return in_->add(d); }
    bool startWriting() override { return in_->startWriting(); }
    void startSession(platform::media::MediaTime t) override { in_->startSession(t); }
    platform::media::WriterStatus status() const override { return in_->status(); }
    std::optional<std::string> error() const override { return in_->error(); }
    bool isReadyForMoreMediaData(platform::media::InputID i) const override {
      if (f_.busyAppends > 0) {
        --f_.busyAppends;
        return false;
      }
      if (f_.holdPictures && f_.held.size() >= *f_.holdPictures) return false;
      return in_->isReadyForMoreMediaData(i);
    }
    bool append(platform::media::InputID i, std::shared_ptr<const platform::video::PixelBuffer> b,
                platform::media::MediaTime t) override {
      if (f_.holdPictures) f_.held.push_back(b);
      return in_->append(i, std::move(b), t);
    }
    bool appendAudio(platform::media::InputID i, std::span<const int16_t> s, platform::media::MediaTime t) override {
      return in_->appendAudio(i, s, t);
    }
    void endSession(platform::media::MediaTime t) override { in_->endSession(t); }
    void markAsFinished(platform::media::InputID i) override { in_->markAsFinished(i); }
    void finishWriting(std::function<void()> c) override { in_->finishWriting(std::move(c)); }
    void cancelWriting() override { in_->cancelWriting(); }

   private:
    std::unique_ptr<platform::media::MovieFileWriter> in_;
    PickyFactory& f_;
  };
};

platform::capture::RunningApplication app(int32_t pid, std::optional<std::string> bundle, std::string name) {
  return {pid, std::move(bundle), std::move(name)};
}

// One display of 1440 × 900 points at scale 2, a browser window, a window of the tool itself.
struct Rig {
  tal::base::VirtualScheduler sched;
  std::unique_ptr<tal::base::VirtualQueue> queue = sched.makeQueue(kCaptureQueueLabel);
  std::unique_ptr<tal::base::VirtualQueue> task = sched.makeQueue("start");
  platform::privacy::SimPermissionProbe permission;
  platform::capture::SimCaptureService content;
  platform::capture::SimWindowCapture capture;
  PickyFactory writers;
  SimDisplayServer displays;
  platform::windows::SimWindowList windows;
  testing::TempDir dir;
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<ScreenSource> source;
  std::optional<ScreenSource::StartResult> started;
  ClockAnchor provisional;

  explicit Rig(double scale = 2) {
    permission.setGranted(Permission::screenRecording, true);
    displays.plug(SimDisplayServer::display(1, 0, 0, 1440, 900, scale));
    capture.setClock(&sched.clock());
    capture.setPointPixelScale(scale);
    content.setContent(platform::capture::ShareableContent{
        .windows = {{42, app(500, "com.apple.Safari", "Safari"), "Docs", {100, 50, 640, 400}, 0, true},
                    {77, app(kOwnPid, "lab.talvane.lumetra", "lumetra"), "HUD", {0, 0, 200, 40}, 0, true},
                    {78, std::nullopt, "orphan", {0, 0, 50, 50}, 0, true}},
        .displays = {{1, {0, 0, 1440, 900}, 1440, 900}},
        .applications = {app(500, "com.apple.Safari", "Safari"), app(kOwnPid, "lab.talvane.lumetra", "lumetra"),
                         app(600, "com.apple.Notes", "Notes")}});
  }

  void make(CaptureSubject subject, ScreenSourceConfig config = {}) {
    source = ScreenSource::make(
        std::move(subject), dir.path(), std::move(config),
        [this](const std::string& line) {
          std::lock_guard lock(mu);
          lines.push_back(line);
        },
        ScreenSource::Platform{permission, content, capture, writers, displays, windows, sched.clock(), *queue, *task,
                               kOwnPid});
  }

  void start() {
    provisional = ClockAnchor{static_cast<uint64_t>(sched.now()), UtcTime{1'765'000'000.0}};
    source->start(provisional, [this](ScreenSource::StartResult r) {
      ASSERT_FALSE(started.has_value()) << "a start answered twice";
      started = std::move(r);
    });
    sched.runReady();
  }

  std::string failureText() const {
    if (!started || started->has_value()) return "<no failure>";
    return started->error().description();
  }

  CaptureReport stop() {
    std::optional<CaptureReport> report;
    source->stop([&](CaptureReport r) { report = std::move(r); });
    sched.runReady();
    EXPECT_TRUE(report.has_value());
    return report ? *report : CaptureReport{};
  }

  bool logged(const std::string& text) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  size_t count(const std::string& text) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string all() {
    std::lock_guard lock(mu);
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

CaptureSubject windowSubject(uint32_t id = 42) {
  return {CaptureSubject::Window{id}};
}

ScreenSourceConfig withFormat(CapturePixelFormat f, bool fallback = true) {
  ScreenSourceConfig c;
  c.pixelFormat = f;
  c.allowFormatFallback = fallback;
  return c;
}

const CaptureError kRefused{"The operation could not be completed", "com.apple.ScreenCaptureKit.SCStreamErrorDomain",
                            -3805};
const std::string kRefusedText = "The operation could not be completed [com.apple.ScreenCaptureKit.SCStreamErrorDomain -3805]";

// ---- start ----

TEST(ScreenSourceStartTest, WithoutTheGrantNothingOfTheCaptureFacilityIsTouched) {
  Rig rig;
  rig.permission.setGranted(Permission::screenRecording, false);
  rig.make(windowSubject());
  rig.start();
  ASSERT_TRUE(rig.started.has_value());
  EXPECT_EQ(rig.content.queries(), 0);
  EXPECT_TRUE(rig.capture.streams().empty());
  EXPECT_EQ(rig.permission.promptCount(Permission::screenRecording), 0);
  ASSERT_EQ(rig.lines.size(), 2u) << rig.all();
  EXPECT_EQ(rig.lines[0].rfind("start: ", 0), 0u) << rig.lines[0];
  EXPECT_EQ(rig.lines[0].find(" \u2014 "), std::string::npos) << "the first transition carries no note";
  EXPECT_NE(rig.lines[1].find("start FAILED in state `permission`"), std::string::npos) << rig.lines[1];
  const std::string text =
      "Screen Recording is not-granted for the responsible process (CGPreflightScreenCaptureAccess() == false). "
      "Refusing to call ScreenCaptureKit, which would raise the TCC prompt outside the opt-in moment. Grant it, or "
      "run `lumetra permission --request` deliberately, then relaunch the host app.";
  EXPECT_NE(rig.failureText().find(text), std::string::npos) << rig.failureText();
  const auto report = rig.stop();
  EXPECT_FALSE(report.target.has_value());
  EXPECT_EQ(report.machine.failure()->state, State::permission);
}

TEST(ScreenSourceStartTest, SyntheticTakeAsksNoPermissionAndNamesItsTarget) {
  Rig rig;
  rig.make({CaptureSubject::Synthetic{{2880, 1864}}}, withFormat(CapturePixelFormat::bgra8));
  rig.start();
  ASSERT_TRUE(rig.started.has_value()) << rig.all();
  ASSERT_TRUE(rig.started->has_value()) << rig.failureText();
  EXPECT_EQ(rig.permission.preflightCount(Permission::screenRecording), 0);
  EXPECT_EQ(rig.content.queries(), 0);
  EXPECT_TRUE(rig.capture.streams().empty());
  ASSERT_GE(rig.lines.size(), 2u);
  EXPECT_NE(rig.lines[0].find("\u2014 synthetic: no TCC involved"), std::string::npos) << rig.lines[0];
  EXPECT_NE(rig.lines[1].find("\u2014 synthetic: skipped"), std::string::npos) << rig.lines[1];

  const CaptureTarget& t = (*rig.started)->target;
  EXPECT_EQ(t.kind, CaptureTarget::Kind::window);
  EXPECT_FALSE(t.windowID.has_value());
  EXPECT_EQ(t.displayID, 1u);
  EXPECT_EQ(t.pid, kOwnPid);
  EXPECT_EQ(t.app, "lumetra (synthetic)");
  EXPECT_EQ(t.title, "synthetic test pattern 2880x1864");
  EXPECT_EQ(t.frame, (Rect{0, 0, 1440, 932}));
  EXPECT_EQ(t.backingScale, 2.0);
  EXPECT_EQ((*rig.started)->anchor.t0HostNs, rig.provisional.t0HostNs);
  const auto report = rig.stop();
  EXPECT_EQ(report.counters.written, 1);
}

// The writer's answer to the configured format decides the format of the take.
TEST(ScreenSourceStartTest, WriterRefusingTenBitFallsBackToBgraOnlyWhenAllowed) {
  struct Case {
    const char* name;
    bool refuse;
    bool allowFallback;
    const char* outputLine;  // empty: the start fails
    std::optional<std::string> fallback;
  };
  const std::string refusal = "AVAssetWriter rejected HEVC output settings for 1280x800 rgbahalf";
  const Case cases[] = {
      {"taken", false, true, "output 1280x800 px, 10 fps, rgbahalf \u2192 HEVC Main10, queueDepth 4", std::nullopt},
      {"refused", true, true, "output 1280x800 px, 10 fps, bgra \u2192 HEVC Main, queueDepth 4",
       "HEVC writer refused rgbahalf: " + refusal},
      {"refused, no fallback", true, false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.writers.refuseTenBit = c.refuse;
    rig.make(windowSubject(), withFormat(CapturePixelFormat::rgbaHalf, c.allowFallback));
    rig.start();
    if (std::string(c.outputLine).empty()) {
      ASSERT_TRUE(rig.started.has_value());
      EXPECT_NE(rig.failureText().find("video writer for 1280x800 px: " + refusal), std::string::npos)
          << rig.failureText();
      EXPECT_TRUE(rig.capture.streams().empty());
      continue;
    }
    EXPECT_FALSE(rig.started.has_value()) << "no frame yet";
    EXPECT_TRUE(rig.logged(c.outputLine)) << rig.all();
    if (c.fallback) {
      EXPECT_TRUE(rig.logged("note: " + *c.fallback + " \u2014 falling back to bgra")) << rig.all();
      EXPECT_EQ(rig.capture.lastStream()->configuration().pixelFormat, PixelFormat::kBGRA);
    }
    rig.capture.lastStream()->deliver();
    rig.sched.runReady();
    ASSERT_TRUE(rig.started.has_value() && rig.started->has_value()) << rig.all();
    const auto report = rig.stop();
    EXPECT_EQ(report.pixelFormatFallback, c.fallback);
    EXPECT_EQ(report.pixelFormat, c.fallback ? CapturePixelFormat::bgra8 : CapturePixelFormat::rgbaHalf);
    EXPECT_EQ(report.configuredOutput, (PixelSize{1280, 800}));
  }
}

TEST(ScreenSourceStartTest, StreamRefusingX420IsRetriedOnceInBgra) {
  for (const bool bgraRefusedToo : {false, true}) {
    SCOPED_TRACE(bgraRefusedToo ? "refused twice" : "refused once");
    Rig rig;
    rig.capture.failStart(PixelFormat::kx420, kRefused);
    if (bgraRefusedToo) rig.capture.failStart(PixelFormat::kBGRA, kRefused);
    rig.make(windowSubject(), withFormat(CapturePixelFormat::ycbcr10));
    rig.start();
    const auto streams = rig.capture.streams();
    ASSERT_EQ(streams.size(), 2u) << rig.all();
    EXPECT_EQ(streams[0]->configuration().pixelFormat, PixelFormat::kx420);
    EXPECT_EQ(streams[0]->configuration().colorMatrix, platform::video::ColorMatrix::kITU_R_709);
    EXPECT_FALSE(streams[0]->hasOutput()) << "the refused stream's output is removed";
    EXPECT_EQ(streams[1]->configuration().pixelFormat, PixelFormat::kBGRA);
    EXPECT_EQ(streams[1]->configuration().colorMatrix, std::nullopt);
    EXPECT_TRUE(rig.logged("note: SCStream refused x420: " + kRefusedText + " \u2014 retrying in bgra")) << rig.all();
    // The first writer's prepared movie went before the second writer opened it again.
    const auto records = rig.writers.sim.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].cancelled);
    EXPECT_FALSE(records[1].cancelled);
    if (bgraRefusedToo) {
      EXPECT_NE(rig.failureText().find("SCStream.startCapture failed: " + kRefusedText), std::string::npos)
          << rig.failureText();
      continue;
    }
    streams[1]->deliver();
    rig.sched.runReady();
    ASSERT_TRUE(rig.started.has_value() && rig.started->has_value()) << rig.all();
    const auto report = rig.stop();
    EXPECT_EQ(report.pixelFormatFallback, "SCStream refused x420: " + kRefusedText);
  }
}

TEST(ScreenSourceStartTest, FilterScaleOtherThanTheDisplaysIsNotedAndFollowed) {
  Rig rig(1.0);
  rig.capture.setPointPixelScale(2.0);
  auto content = rig.content.shareableContent({false, false});
  content->windows[0].frame = {100, 50, 640.5, 400.3};
  rig.content.setContent(*content);
  rig.make(windowSubject());
  rig.start();
  EXPECT_TRUE(rig.logged("note: SCK pointPixelScale 2.0 \u2260 display backing scale 1.0; the output follows SCK's"))
      << rig.all();
  const auto stream = rig.capture.lastStream();
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->configuration().width, 1282);
  EXPECT_EQ(stream->configuration().height, 802);
}

TEST(ScreenSourceStartTest, StreamConfigurationFollowsTheSettings) {
  ScreenSourceConfig config;
  config.queueDepth = 6;
  config.showsCursor = false;
  struct Case {
    int64_t fps;
    int32_t timescale;
  };
  for (const Case c : {Case{10, 10}, Case{60, 60}, Case{0, 1}, Case{-5, 1}}) {
    config.fps = c.fps;
    const auto s = ScreenSource::makeStreamConfiguration({1280, 800}, CapturePixelFormat::rgbaHalf,
                                                         Rect{10, 20, 640, 400}, config);
    EXPECT_EQ(s.minimumFrameIntervalValue, 1);
    EXPECT_EQ(s.minimumFrameIntervalTimescale, c.timescale) << c.fps;
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 800);
    EXPECT_EQ(s.pixelFormat, PixelFormat::kRGhA);
    EXPECT_EQ(s.sourceRect, (platform::capture::Bounds{10, 20, 640, 400}));
    EXPECT_FALSE(s.scalesToFit);
    EXPECT_EQ(s.captureResolution, platform::capture::CaptureResolution::best);
    EXPECT_EQ(s.queueDepth, 6);
    EXPECT_FALSE(s.showsCursor);
    EXPECT_TRUE(s.ignoreShadowsSingleWindow);
    EXPECT_FALSE(s.capturesAudio);
  }
}

TEST(ScreenSourceStartTest, SyntheticFramesTickOncePerSecondWithoutAUsableRate) {
  for (const int64_t fps : {0, -3}) {
    Rig rig;
    ScreenSourceConfig config = withFormat(CapturePixelFormat::bgra8);
    config.fps = fps;
    rig.make({CaptureSubject::Synthetic{{64, 48}}}, config);
    rig.start();
    rig.sched.runFor(3 * kSecond + 500 * kMs);
    EXPECT_EQ(rig.stop().counters.written, 4) << "frames at 0, 1, 2 and 3 s";
  }
}

TEST(ScreenSourceStartTest, WithoutFramesTheStartReportsProgressUntilAStopEndsIt) {
  Rig rig;
  rig.make(windowSubject());
  rig.start();
  auto stream = rig.capture.lastStream();
  for (int i = 0; i < 3; ++i) stream->deliver(FrameStatus::idle);
  stream->deliver(FrameStatus::suspended);
  rig.sched.runFor(11 * kSecond);
  EXPECT_FALSE(rig.started.has_value());
  const std::string progress = "start: still in `firstFrameArrived` after {} ms \u2014 waiting for the first COMPLETE "
                               "frame from ScreenCaptureKit (SCK so far: idle 3, blank 0, suspended 1)";
  EXPECT_EQ(rig.count("start: still in"), 2u) << rig.all();
  EXPECT_TRUE(rig.logged(fmt::format(fmt::runtime(progress), 5000))) << rig.all();
  EXPECT_TRUE(rig.logged(fmt::format(fmt::runtime(progress), 10000))) << rig.all();

  std::optional<StopReason> waited;
  rig.source->waitForStop([&](StopReason r) { waited = r; });
  rig.source->requestStop(StopReason{StopReason::Interrupt{}});
  rig.source->requestStop(StopReason{StopReason::Duration{5}});
  rig.sched.runReady();
  ASSERT_TRUE(rig.started.has_value());
  EXPECT_NE(rig.failureText().find("stop requested (SIGINT) before `firstFrameArrived` was reached; SCK delivered "
                                   "idle 3, blank 0, suspended 1, complete 0"),
            std::string::npos)
      << rig.failureText();
  EXPECT_EQ(waited, StopReason{StopReason::Interrupt{}}) << "the first reason wins";
  rig.sched.runFor(20 * kSecond);
  EXPECT_EQ(rig.count("start: still in"), 2u) << "the progress timer ended with the failure";

  // A take without a written frame leaves no anchor, no movie and no frame log behind.
  const auto report = rig.stop();
  EXPECT_EQ(report.stopReason, StopReason{StopReason::Interrupt{}});
  EXPECT_FALSE(report.anchor.has_value());
  EXPECT_FALSE(report.firstFrame.has_value());
  EXPECT_EQ(report.durationSeconds(), 0);
  EXPECT_EQ(report.effectiveFps(), 0);
  EXPECT_TRUE(report.segments.empty());
  EXPECT_TRUE(rig.writers.sim.records().at(0).cancelled);
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "frames.jsonl"));
  EXPECT_EQ(stream->stops(), 1);
  EXPECT_EQ(report.counters.idle, 3);
  EXPECT_EQ(report.counters.suspended, 1);
}

TEST(ScreenSourceStartTest, StopRequestedBeforeTheStartFailsItAtItsFirstStep) {
  Rig rig;
  rig.make(windowSubject());
  rig.source->requestStop(StopReason{StopReason::Interrupt{}});
  rig.sched.runReady();
  rig.start();
  ASSERT_TRUE(rig.started.has_value());
  EXPECT_NE(rig.failureText().find("stop requested (SIGINT) before `permission` was reached"), std::string::npos)
      << rig.failureText();
  EXPECT_EQ(rig.content.queries(), 0);
  std::optional<StopReason> waited;
  rig.source->waitForStop([&](StopReason r) { waited = r; });
  rig.sched.runReady();
  EXPECT_EQ(waited, StopReason{StopReason::Interrupt{}});
}

// ---- target resolution ----

TEST(ScreenSourceTargetTest, EachSubjectIsResolvedByItsOwnRule) {
  struct Case {
    const char* name;
    CaptureSubject subject;
    std::vector<std::string> exclude;
    bool onScreenOnly;
    ContentFilter::Kind kind;
    std::vector<uint32_t> excludedWindows;
    std::vector<int32_t> excludedApps;
    CaptureTarget::Kind targetKind;
    PixelSize output;
    std::string line;  // logged by the resolution; empty: nothing
  };
  const Case cases[] = {
      {"window", windowSubject(), {}, false, ContentFilter::Kind::window, {}, {}, CaptureTarget::Kind::window,
       {1280, 800}, ""},
      {"display", {CaptureSubject::Display{1}}, {}, true, ContentFilter::Kind::displayExcludingWindows, {77}, {},
       CaptureTarget::Kind::display, {2880, 1800}, ""},
      {"area", {CaptureSubject::Area{{1, {100, 100, 400, 300}}}}, {}, true,
       ContentFilter::Kind::displayExcludingApplications, {}, {kOwnPid}, CaptureTarget::Kind::area, {800, 600},
       "area: 1 application(s) excluded (lab.talvane.lumetra)"},
      {"area, notes left out", {CaptureSubject::Area{{1, {100, 100, 400, 300}}}}, {"com.apple.Notes", "com.x"}, true,
       ContentFilter::Kind::displayExcludingApplications, {}, {kOwnPid, 600}, CaptureTarget::Kind::area, {800, 600},
       "area: 2 application(s) excluded (lab.talvane.lumetra, com.apple.Notes)"},
      {"area, clipped", {CaptureSubject::Area{{1, {1240, 100, 400, 300}}}}, {}, true,
       ContentFilter::Kind::displayExcludingApplications, {}, {kOwnPid}, CaptureTarget::Kind::area, {400, 600},
       "area: 1 application(s) excluded (lab.talvane.lumetra); requested {{1240, 100}, {400, 300}} adjusted to "
       "{{1240, 100}, {200, 300}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ScreenSourceConfig config;
    config.excludeBundleIDs = c.exclude;
    rig.make(c.subject, config);
    rig.start();
    EXPECT_EQ(rig.content.queries(), 1);
    EXPECT_EQ(rig.content.lastQuery()->onScreenWindowsOnly, c.onScreenOnly);
    EXPECT_FALSE(rig.content.lastQuery()->excludeDesktopWindows);
    const auto stream = rig.capture.lastStream();
    ASSERT_NE(stream, nullptr) << rig.all();
    EXPECT_EQ(stream->filter().kind, c.kind);
    EXPECT_EQ(stream->filter().excludedWindows, c.excludedWindows);
    EXPECT_EQ(stream->filter().excludedApplications, c.excludedApps);
    EXPECT_EQ(stream->configuration().width, c.output.width);
    EXPECT_EQ(stream->configuration().height, c.output.height);
    if (!c.line.empty()) {
      EXPECT_TRUE(rig.logged(c.line)) << rig.all();
    }
    EXPECT_EQ(rig.count("application(s) excluded"), c.line.empty() ? 0u : 1u);
    stream->deliver();
    rig.sched.runReady();
    ASSERT_TRUE(rig.started.has_value() && rig.started->has_value()) << rig.all();
    const CaptureTarget& t = (*rig.started)->target;
    EXPECT_EQ(t.kind, c.targetKind);
    EXPECT_EQ(t.displayID, 1u);
    if (t.kind == CaptureTarget::Kind::window) {
      EXPECT_EQ(t.windowID, 42u);
      EXPECT_EQ(t.app, "Safari");
      EXPECT_EQ(t.pid, 500);
    }
    if (t.kind == CaptureTarget::Kind::area) {
      EXPECT_EQ(t.pid, 0);
      EXPECT_EQ(t.app, "");
      EXPECT_EQ(t.title, "");
      EXPECT_EQ(stream->configuration().sourceRect.has_value(), true);
    }
    EXPECT_TRUE(rig.logged("\u2192 streamConfigured")) << rig.all();
  }
}

TEST(ScreenSourceTargetTest, AnAreaWithNothingToLeaveOutSaysSo) {
  Rig rig;
  auto content = *rig.content.shareableContent({false, false});
  content.applications = {app(500, "com.apple.Safari", "Safari")};
  rig.content.setContent(content);
  rig.make({CaptureSubject::Area{{1, {0, 0, 400, 300}}}});
  rig.start();
  EXPECT_TRUE(rig.logged("area: 0 application(s) excluded ()")) << rig.all();
  EXPECT_FALSE(rig.logged("; requested"));
  EXPECT_TRUE(rig.capture.lastStream()->filter().excludedApplications.empty());
}

TEST(ScreenSourceTargetTest, UnresolvableSubjectsFailWithTheirOwnMessage) {
  struct Case {
    const char* name;
    CaptureSubject subject;
    bool queryFails;
    std::string message;
    CapturePixelFormat format = CapturePixelFormat::rgbaHalf;
  };
  const Case cases[] = {
      {"window gone", windowSubject(9), false,
       "window 9 is not in SCShareableContent (closed, or owned by another session?) \u2014 list targets with "
       "`lumetra targets`"},
      {"display gone", {CaptureSubject::Display{5}}, false, "display 5 is not in SCShareableContent"},
      {"area on an unplugged display", {CaptureSubject::Area{{5, {0, 0, 100, 100}}}}, false,
       "area: display 5 is not connected"},
      {"area off its display", {CaptureSubject::Area{{1, {2000, 0, 100, 100}}}}, false, "area: "},
      {"query failed", {CaptureSubject::Display{1}}, true,
       "SCShareableContent failed: The operation could not be completed "
       "[com.apple.ScreenCaptureKit.SCStreamErrorDomain -3805]"},
      {"synthetic in x420", {CaptureSubject::Synthetic{{64, 48}}}, false,
       "synthetic pattern: synthetic pattern does not generate x420", CapturePixelFormat::ycbcr10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (c.queryFails) rig.content.failWith(kRefused);
    rig.make(c.subject, withFormat(c.format));
    rig.start();
    ASSERT_TRUE(rig.started.has_value());
    EXPECT_NE(rig.failureText().find(c.message), std::string::npos) << rig.failureText();
    EXPECT_TRUE(rig.capture.streams().empty());
    const auto report = rig.stop();
    if (!std::holds_alternative<CaptureSubject::Synthetic>(c.subject.value)) {
      EXPECT_FALSE(report.target.has_value()) << "nothing of a failed resolution is kept";
      EXPECT_EQ(report.machine.failure()->state, State::shareableContent);
    }
  }
}

TEST(ScreenSourceStartTest, FrameLogThatCannotBeMadeTakesThePreparedMovieAlong) {
  Rig rig;
  std::filesystem::create_directory(rig.dir / "frames.jsonl");
  rig.make(windowSubject());
  rig.start();
  EXPECT_NE(rig.failureText().find("cannot create frames.jsonl: "), std::string::npos) << rig.failureText();
  ASSERT_EQ(rig.writers.sim.records().size(), 1u);
  EXPECT_TRUE(rig.writers.sim.records()[0].cancelled);
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "video.mov"));
  EXPECT_TRUE(rig.capture.streams().empty());
}

// ---- frames ----

struct Capturing : Rig {
  std::shared_ptr<SimCaptureStream> stream;
  explicit Capturing(ScreenSourceConfig config = {}) {
    make(windowSubject(), std::move(config));
    start();
    stream = capture.lastStream();
  }
  void deliver(const StreamSample& s) {
    stream->deliverSample(s);
    sched.runReady();
  }
  StreamSample sample(std::optional<FrameStatus> status, uint64_t ticks, std::optional<double> scale = 1.0) {
    StreamSample s;
    s.status = status;
    s.image = platform::video::PixelBuffer::make(PixelFormat::kRGhA, 1280, 800);
    s.presentationHostTicks = ticks;
    s.contentScale = scale;
    return s;
  }
};

TEST(ScreenSourceFrameTest, EveryFrameIsCountedByWhatBecameOfIt) {
  Capturing rig;
  const uint64_t t = static_cast<uint64_t>(rig.sched.now());
  const struct {
    std::optional<FrameStatus> status;
    bool image;
    uint64_t at;
    std::optional<double> scale;
  } deliveries[] = {
      {FrameStatus::idle, false, 0, 1.0},       {FrameStatus::blank, false, 0, 1.0},
      {FrameStatus::suspended, false, 0, 1.0},  {FrameStatus::started, false, 0, 1.0},
      {FrameStatus::stopped, false, 0, 1.0},    {std::nullopt, true, 0, 1.0},
      {FrameStatus::complete, false, 0, 1.0},   {FrameStatus::complete, true, t + 10, 1.0},
      {FrameStatus::complete, true, t + 10, 1.0},  // the same time again
      {FrameStatus::complete, true, t + 5, 1.0},   // earlier
      {FrameStatus::complete, true, t + 20, 1.00005},
      {FrameStatus::complete, true, t + 30, 2.0},
  };
  for (const auto& d : deliveries) {
    auto s = rig.sample(d.status, d.at, d.scale);
    if (!d.image) s.image.reset();
    rig.deliver(s);
  }
  // Pictures the stream could not hand over: no buffer free (the writer behind holds them all), or not
  // taken in time; each counted once, under its own cause.
  for (const auto cause : {platform::capture::DropCause::noBuffer, platform::capture::DropCause::notTaken,
                           platform::capture::DropCause::notTaken}) {
    rig.stream->tellDropped(cause);
    rig.sched.runReady();
  }
  const auto report = rig.stop();
  FrameCounters want;
  want.idle = want.blank = want.suspended = want.started = want.stopped = 1;
  want.unknownStatus = 1;
  want.completeWithoutImage = 1;
  want.written = 3;
  want.droppedNonMonotonic = 2;
  want.droppedEncoderBusy = 1;
  want.droppedNotCaptured = 2;
  want.scaledFrames = 1;
  EXPECT_EQ(report.counters, want);
  EXPECT_EQ(report.framesPerSegment, (std::vector<int64_t>{3}));
}

// A writer held back: every interval the stream had a new picture for is counted, written or dropped,
// whether the writer refused the picture or the stream had no buffer left to take it in.
TEST(ScreenSourceFrameTest, WithTheWriterHeldBackEveryIntervalIsCounted) {
  struct Case {
    const char* name;
    size_t held;  // pictures the writer keeps before it takes no more
  };
  const Case cases[] = {
      {"the writer refuses first", 2},
      {"the stream runs out of buffers first", 4},  // the stream hands out its queue depth, 4
  };
  constexpr int kIntervals = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.writers.holdPictures = c.held;
    rig.make(windowSubject());
    rig.start();
    const auto stream = rig.capture.lastStream();
    ASSERT_EQ(stream->configuration().queueDepth, 4);
    for (int i = 0; i < kIntervals; ++i) {
      stream->deliver();
      rig.sched.runFor(100 * kMs);
    }
    ASSERT_TRUE(rig.started.has_value() && rig.started->has_value()) << rig.all();
    const auto report = rig.stop();
    EXPECT_EQ(report.counters.written, static_cast<int64_t>(c.held));
    EXPECT_EQ(report.counters.droppedEncoderBusy, kIntervals - static_cast<int64_t>(c.held));
    EXPECT_EQ(report.counters.written + report.counters.dropped() + report.counters.incomplete(), kIntervals);
  }
}

TEST(ScreenSourceFrameTest, FirstFrameBeforeStartCaptureReturnedCompletesTheStartAtItsArrival) {
  Rig rig;
  rig.capture.holdStarts(true);
  rig.make(windowSubject());
  rig.start();
  const auto stream = rig.capture.lastStream();
  ASSERT_TRUE(stream->startPending());
  rig.sched.runFor(40 * kMs);
  const uint64_t arrival = static_cast<uint64_t>(rig.sched.now());
  stream->deliver();
  rig.sched.runReady();
  stream->completeStart();
  rig.sched.runReady();
  ASSERT_TRUE(rig.started.has_value() && rig.started->has_value()) << rig.all();
  const auto report = rig.stop();
  const auto& transitions = report.machine.transitions();
  ASSERT_EQ(transitions.size(), 5u);
  EXPECT_EQ(transitions[3].state, State::firstFrameArrived);
  EXPECT_EQ(transitions[3].enteredAtNs, arrival);
  EXPECT_EQ(transitions[3].note, "first frame arrived before startCapture returned");
  EXPECT_EQ(transitions[4].enteredAtNs, arrival);
  EXPECT_EQ(transitions[4].note, "first frame 1280x800 px, 0.0 ms after startCapture returned");
  EXPECT_FALSE(rig.logged("output 1280x800")) << "the output line is not recorded once the frame came first";
  EXPECT_EQ((*rig.started)->anchor.t0HostNs, arrival);
}

TEST(ScreenSourceFrameTest, FirstFrameTheWriterCannotTakeIsNotTimeZero) {
  Capturing rig;
  rig.writers.busyAppends = 1;
  const uint64_t t = static_cast<uint64_t>(rig.sched.now());
  rig.deliver(rig.sample(FrameStatus::complete, t + 100));
  EXPECT_FALSE(rig.started.has_value());
  rig.deliver(rig.sample(FrameStatus::complete, t + 200));
  ASSERT_TRUE(rig.started.has_value() && rig.started->has_value());
  EXPECT_EQ((*rig.started)->anchor.t0HostNs, t + 200);
  EXPECT_EQ((*rig.started)->anchor.t0UTC.secondsSince1970, rig.provisional.t0UTC.secondsSince1970 + 200e-9);
  const auto report = rig.stop();
  EXPECT_EQ(report.counters.droppedEncoderBusy, 1);
  EXPECT_EQ(report.firstFrame->ptsHostNs, t + 200);
  EXPECT_EQ(report.firstFrame->provisionalHostNs, rig.provisional.t0HostNs);
  const std::string rows = testing::readFile(rig.dir / "frames.jsonl");
  EXPECT_EQ(rows.rfind(R"({"i":0,"pts_ms":0.000,)", 0), 0u) << rows;
}

TEST(ScreenSourceFrameTest, WriterFailureFailsTheStartOrStopsTheTake) {
  for (const int failAt : {0, 2}) {
    SCOPED_TRACE(failAt);
    Rig rig;
    SimWriterScript script;
    script.failAppendAt = failAt;
    script.appendError = "disk full";
    rig.writers.sim.setDefaultScript(script);
    rig.make(windowSubject());
    rig.start();
    const auto stream = rig.capture.lastStream();
    std::optional<StopReason> waited;
    rig.source->waitForStop([&](StopReason r) { waited = r; });
    for (int i = 0; i < 4; ++i) {
      stream->deliver();
      rig.sched.runFor(100 * kMs);
    }
    ASSERT_TRUE(rig.started.has_value());
    const auto report = rig.stop();
    if (failAt == 0) {
      EXPECT_NE(rig.failureText().find("video writer: "), std::string::npos) << rig.failureText();
      EXPECT_FALSE(waited.has_value());
      EXPECT_EQ(report.counters.droppedWriterFailed, 1);
      EXPECT_EQ(report.counters.droppedAfterStop, 3) << "frames after a failed start";
    } else {
      EXPECT_TRUE(rig.started->has_value());
      ASSERT_TRUE(waited.has_value());
      EXPECT_EQ(waited->description().rfind("video writer failed: ", 0), 0u) << waited->description();
      EXPECT_EQ(report.stopReason, waited);
      EXPECT_EQ(report.counters.written, 2);
      EXPECT_GE(report.counters.droppedWriterFailed, 1);
    }
  }
}

TEST(ScreenSourceFrameTest, HundredFramesOverTenSecondsAreTenPerSecond) {
  Capturing rig;
  const uint64_t t0 = static_cast<uint64_t>(rig.sched.now());
  for (int i = 0; i < 100; ++i) {
    rig.stream->deliver();
    rig.sched.runFor(100 * kMs);
  }
  const auto report = rig.stop();
  EXPECT_EQ(report.anchor->t0HostNs, t0);
  EXPECT_EQ(report.counters.written, 100);
  EXPECT_DOUBLE_EQ(report.durationSeconds(), 10.0);
  EXPECT_DOUBLE_EQ(report.effectiveFps(), 10.0);
  EXPECT_EQ(report.segments, (std::vector<TakeManifest::VideoSegment>{{"video.mov", 0, 10000, 1280, 800}}));
  EXPECT_EQ(report.firstFrame->scaleFactor, 2.0);
  const std::string rows = testing::readFile(rig.dir / "frames.jsonl");
  EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 100);
}

TEST(ScreenSourceFrameTest, FramesAfterTheStopBeganAreDropped) {
  Rig rig;
  SimWriterScript script;
  script.holdFinish = true;
  rig.writers.sim.setDefaultScript(script);
  rig.make(windowSubject());
  rig.start();
  const auto stream = rig.capture.lastStream();
  stream->deliver();
  rig.sched.runFor(100 * kMs);
  std::optional<CaptureReport> report;
  rig.source->stop([&](CaptureReport r) { report = std::move(r); });
  rig.sched.runReady();
  ASSERT_FALSE(report.has_value()) << "the movie is still being finished";
  stream->deliver();  // the writer still exists
  rig.sched.runFor(100 * kMs);
  rig.writers.sim.releaseFinishes();
  rig.sched.runReady();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->counters.written, 1);
  EXPECT_EQ(report->counters.droppedAfterStop, 1);
  EXPECT_EQ(stream->stops(), 1);
}

// ---- the stream's own stop ----

TEST(ScreenSourceStopTest, StreamStoppingByItself) {
  struct Case {
    const char* name;
    bool beforeFirstFrame;
  };
  for (const Case c : {Case{"before the first frame", true}, Case{"while capturing", false}}) {
    SCOPED_TRACE(c.name);
    Capturing rig;
    if (!c.beforeFirstFrame) {
      rig.stream->deliver();
      rig.sched.runReady();
    }
    // Window 42 is not in the window list: the stop's own poll finds it gone.
    rig.stream->stopWithError(kRefused);
    rig.sched.runReady();
    EXPECT_TRUE(rig.logged("SCStream stopped with error: " + kRefusedText)) << rig.all();
    EXPECT_EQ(rig.count("geometry: window 42 no longer exists"), 1u) << rig.all();
    ASSERT_TRUE(rig.started.has_value());
    if (c.beforeFirstFrame) {
      EXPECT_NE(rig.failureText().find("SCStream stopped before the first frame: " + kRefusedText), std::string::npos)
          << rig.failureText();
    }
    const auto report = rig.stop();
    EXPECT_EQ(report.stopReason, StopReason{StopReason::StreamStopped{kRefusedText}});
    EXPECT_TRUE(report.targetGoneAtHostNs.has_value());
  }
}

TEST(ScreenSourceStopTest, StopOfAReplacedStreamIsOnlyLogged) {
  Rig rig;
  rig.capture.failStart(PixelFormat::kx420, kRefused);
  rig.make(windowSubject(), withFormat(CapturePixelFormat::ycbcr10));
  rig.start();
  const auto streams = rig.capture.streams();
  ASSERT_EQ(streams.size(), 2u);
  streams[0]->stopWithError(kRefused);
  rig.sched.runReady();
  EXPECT_TRUE(rig.logged("ignored stop from a replaced SCStream: " + kRefusedText)) << rig.all();
  streams[1]->deliver();
  rig.sched.runReady();
  ASSERT_TRUE(rig.started.has_value() && rig.started->has_value()) << rig.all();
  EXPECT_FALSE(rig.stop().stopReason.has_value());
}

TEST(ScreenSourceStopTest, StopDuringStartCaptureIsLeftToTheStartsOwnAnswer) {
  Rig rig;
  rig.capture.holdStarts(true);
  rig.make(windowSubject(), withFormat(CapturePixelFormat::bgra8));
  rig.start();
  const auto stream = rig.capture.lastStream();
  stream->stopWithError(kRefused);
  rig.sched.runReady();
  EXPECT_TRUE(rig.logged("SCStream reported a stop during startCapture: " + kRefusedText)) << rig.all();
  stream->completeStart(kRefused);
  rig.sched.runReady();
  EXPECT_NE(rig.failureText().find("SCStream.startCapture failed: "), std::string::npos) << rig.failureText();
}

// ---- the geometry watch ----

// A window take of a window of the simulated window list, streaming; what the watch's callbacks
// gave, as the capture run prints it.
struct Watched : Rig {
  platform::windows::WindowID id = 0;
  std::shared_ptr<SimCaptureStream> stream;
  std::vector<std::string> events;
  std::vector<CaptureTarget> changes;

  explicit Watched(CaptureSubject subject = {}, bool firstFrame = true) {
    id = windows.open({500, "Safari", "Docs", {100, 50, 640, 400}});
    auto shown = *content.shareableContent({false, false});
    shown.windows[0].windowID = id;
    content.setContent(shown);
    make(std::holds_alternative<CaptureSubject::Window>(subject.value) ? windowSubject(id) : subject);
    start();
    if (!capture.streams().empty()) {
      stream = capture.lastStream();
      if (firstFrame) stream->deliver();
    }
    sched.runReady();
  }
  void begin() {
    source->beginGeometryWatch([this](const CaptureTarget& t, uint64_t) { changes.push_back(t); },
                               ScreenEvents::geometryPrinter([this](const std::string& l) { events.push_back(l); }),
                               ScreenEvents::targetLostPrinter([this](const std::string& l) { events.push_back(l); }));
  }
};

TEST(ScreenSourceWatchTest, AResizedWindowReconfiguresTheStreamAndIsInTheReport) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "taken");
    Watched rig;
    ASSERT_TRUE(rig.started.has_value() && rig.started->has_value()) << rig.all();
    rig.begin();
    ASSERT_EQ(rig.events.size(), 1u) << "the current geometry is reported at once";
    EXPECT_NE(rig.events[0].find("\"frame\":{\"h\":400.0,\"w\":640.0,\"x\":100.0,\"y\":50.0}"), std::string::npos)
        << rig.events[0];
    if (refused) rig.stream->failUpdates(kRefused);
    rig.windows.resize(rig.id, 700.5, 400);
    rig.sched.runFor(600 * kMs);

    ASSERT_EQ(rig.events.size(), 2u);
    EXPECT_NE(rig.events[1].find("\"w\":700.5"), std::string::npos) << rig.events[1];
    ASSERT_EQ(rig.changes.size(), 1u);
    EXPECT_EQ(rig.changes[0].frame, (Rect{100, 50, 700.5, 400}));
    EXPECT_EQ(rig.stream->updates(), 1);
    EXPECT_EQ(rig.stream->configuration().width, refused ? 1280 : 1402);
    EXPECT_TRUE(rig.logged(refused ? "geometry: updateConfiguration \u2192 1402x800 FAILED: " + kRefusedText
                                   : "geometry: updateConfiguration \u2192 1402x800 ok"))
        << rig.all();

    const auto report = rig.stop();
    ASSERT_EQ(report.transitions.size(), 1u);
    EXPECT_EQ(report.transitions[0].change, GeometryChange(GeometryChange::resized));
    EXPECT_EQ(report.transitions[0].newOutput, (PixelSize{1402, 800}));
    EXPECT_EQ(report.transitions[0].reconfigured, !refused);
    EXPECT_EQ(report.transitions[0].reconfigureError, refused ? std::optional(kRefusedText) : std::nullopt);
    // The size last asked of the stream, whatever it answered.
    EXPECT_EQ(report.configuredOutput, (PixelSize{1402, 800}));
    EXPECT_EQ(report.target->frame, (Rect{100, 50, 700.5, 400}));
    EXPECT_FALSE(report.targetGoneAtHostNs.has_value());
  }
}

TEST(ScreenSourceWatchTest, AClosedWindowIsReportedBeforeTheStreamsStopEndsTheTake) {
  Watched rig;
  rig.begin();
  rig.windows.close(rig.id);
  rig.stream->stopWithError(kRefused);
  rig.sched.runReady();
  ASSERT_EQ(rig.events.size(), 2u);
  EXPECT_EQ(rig.events[1],
            R"(SCREEN_EVENT {"event":"target-lost","kind":"window","reason":"window-closed","stopping":false})");
  rig.sched.runFor(2 * kSecond);
  EXPECT_EQ(rig.events.size(), 2u) << "a lost window is reported once";
  const auto report = rig.stop();
  EXPECT_EQ(report.stopReason, StopReason{StopReason::StreamStopped{kRefusedText}});
  EXPECT_TRUE(report.targetGoneAtHostNs.has_value());
}

TEST(ScreenSourceWatchTest, ALostAreaEndsTheTakeWithItsReason) {
  Watched rig({CaptureSubject::Area{{1, {0, 0, 400, 300}}}});
  ASSERT_TRUE(rig.started.has_value() && rig.started->has_value()) << rig.all();
  std::optional<StopReason> stopped;
  rig.source->waitForStop([&](StopReason r) { stopped = r; });
  rig.begin();
  rig.displays.unplug(1);
  rig.sched.runFor(600 * kMs);
  EXPECT_EQ(stopped, StopReason{StopReason::TargetLost{"display-disconnected"}});
  EXPECT_EQ(rig.events.back(),
            R"(SCREEN_EVENT {"event":"target-lost","kind":"area","reason":"display-disconnected","stopping":true})");
}

// The watch runs only between a start that reached `capturing` and the stop, and never for a
// generated pattern.
TEST(ScreenSourceWatchTest, NothingIsWatchedOutsideARunningStreamTake) {
  struct Case {
    const char* name;
    CaptureSubject subject;
    bool firstFrame;
    bool stopFirst;
  };
  const Case cases[] = {
      {"synthetic", {CaptureSubject::Synthetic{{640, 480}}}, true, false},
      {"before the first frame", {CaptureSubject::Window{0}}, false, false},
      {"after the stop", {CaptureSubject::Window{0}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = std::make_unique<Watched>(c.subject, c.firstFrame);
    if (c.stopFirst) rig->stop();
    const int queries = rig->windows.queries();
    rig->begin();
    rig->windows.move(rig->id, 300, 300);
    rig->sched.runFor(2 * kSecond);
    EXPECT_TRUE(rig->events.empty());
    EXPECT_TRUE(rig->changes.empty());
    EXPECT_EQ(rig->windows.queries(), queries);
  }
}

// ---- log lines ----

TEST(ScreenSourceLogTest, EveryLineStaysOneLine) {
  Rig rig;
  auto content = *rig.content.shareableContent({false, false});
  content.windows[0].title = "Report\nSCREEN_EVENT {\"type\":\"stop\"}\r";
  content.windows[0].owningApplication->applicationName = "Sa\x1b[2Jfari";
  rig.content.setContent(content);
  rig.make(windowSubject());
  rig.start();
  rig.capture.lastStream()->stopWithError({"gone\nSCREEN_EVENT x", "d\xC2\x85", 1});
  rig.sched.runReady();
  ASSERT_GE(rig.lines.size(), 4u);
  for (const auto& line : rig.lines) {
    for (const char ch : line) EXPECT_FALSE(static_cast<unsigned char>(ch) < 0x20) << line;
  }
  EXPECT_TRUE(rig.logged("window 42 Sa\\x1b[2Jfari \"Report\\nSCREEN_EVENT {\"type\":\"stop\"}\\r\" ")) << rig.all();
  EXPECT_TRUE(rig.logged("gone\\nSCREEN_EVENT x [d\\x85 1]")) << rig.all();
}

}  // namespace
}  // namespace tal::screen
