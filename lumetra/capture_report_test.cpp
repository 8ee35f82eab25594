// The capture report, line by line, from report values.
#include "lumetra/capture_report.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tal::lumetra {
namespace {

using screen::CaptureReport;
using screen::CaptureSubject;
using State = screen::StartStateMachine::State;

constexpr uint64_t kMs = 1'000'000;
constexpr uint64_t kBegin = 5'000 * kMs;

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

screen::CaptureTarget windowTarget(double x, double y, double w, double h, double scale, uint32_t display) {
  screen::CaptureTarget t;
  t.kind = screen::CaptureTarget::Kind::window;
  t.windowID = 7;
  t.displayID = display;
  t.frame = {x, y, w, h};
  t.backingScale = scale;
  return t;
}

// A window take of 1.5 s at 30 fps that started in 40 ms, with one segment of 45 frames.
CaptureReport recorded() {
  CaptureReport r;
  r.subject = CaptureSubject{CaptureSubject::Window{7}};
  r.config.fps = 30;
  r.target = windowTarget(100, 50, 800, 600, 2, 1);
  r.machine.begin(kBegin);
  r.machine.advance(State::shareableContent, kBegin + 2 * kMs);
  r.machine.advance(State::streamConfigured, kBegin + 12 * kMs);
  r.machine.advance(State::firstFrameArrived, kBegin + 30 * kMs);
  r.machine.advance(State::capturing, kBegin + 40 * kMs);
  const uint64_t t0 = kBegin + 38 * kMs;
  r.anchor = screen::ClockAnchor{t0, screen::UtcTime{1'800'000'000}};
  r.firstFrame = screen::FirstFrameClock{t0,           t0 + 4 * kMs, t0 + 2 * kMs, kBegin - kMs,
                                         {1600, 1200}, 2.0,          1.0,          screen::Rect{0, 0, 800, 600}};
  r.counters.written = 45;
  r.counters.idle = 3;
  r.counters.blank = 1;
  r.counters.droppedEncoderBusy = 2;
  r.segments = {{"video.mov", 0, 1466.667, 1600, 1200}};
  r.framesPerSegment = {45};
  r.configuredOutput = screen::PixelSize{1600, 1200};
  r.pixelFormat = screen::CapturePixelFormat::bgra8;
  r.totalBytes = 3 * 1048576 + 524288;
  r.stopHostNs = t0 + 1500 * kMs;
  r.stopReason = screen::StopReason{screen::StopReason::Interrupt{}};
  return r;
}

TEST(CaptureReportTest, RecordedTakeWithManifest) {
  EXPECT_EQ(joined(CaptureCommand::reportLines(recorded(), "/takes/a/take.json")),
            "--- start (named states; no deadline) ---\n"
            "  permission              2.0 ms\n"
            "  shareableContent       10.0 ms\n"
            "  streamConfigured       18.0 ms\n"
            "  firstFrameArrived      10.0 ms\n"
            "  first-frame latency 40.0 ms since start (10.0 ms after startCapture returned)\n"
            "--- clock (PTS → HostClock, verified at the first frame) ---\n"
            "  t0 = first frame: t_host_ns 5038000000; provisional anchor → t0 = 39.000 ms\n"
            "  SCStreamFrameInfo.displayTime − PTS = 4.000 ms\n"
            "  callback arrival − PTS = 2.000 ms\n"
            "  first frame 1600x1200 px, contentScale 2.0, scaleFactor 1.0, contentRect {{0, 0}, {800, 600}}\n"
            "--- frames ---\n"
            "  delivered (written) : 45\n"
            "  incomplete          : 4 (idle 3, blank 1, suspended 0, started 0, stopped 0, unknown 0, no image 0)\n"
            "  dropped             : 2 (encoder busy 2, writer failed 0, non-monotonic 0, after stop 0, not captured 0)\n"
            "  scaled (non-native) : 0\n"
            "  effective fps       : 30.00 over 1.500 s (configured 30)\n"
            "--- video ---\n"
            "  pixel format        : bgra → HEVC Main\n"
            "  configured output   : 1600x1200 px (target 800x600 pt × 2.0)\n"
            "  video.mov  1600x1200  45 frames  [0.000 → 1466.667 ms]\n"
            "  file size           : 3670016 bytes (3.50 MB)\n"
            "  duration            : 1.500 s\n"
            "--- geometry ---\n"
            "  no transitions\n"
            "stop reason: SIGINT\n"
            "manifest: /takes/a/take.json\n");
}

// A start that never began: no state lines, no clock, zero rates, no stop reason, no manifest.
TEST(CaptureReportTest, StartThatNeverBegan) {
  CaptureReport r;
  r.subject = CaptureSubject{CaptureSubject::Display{1}};
  r.stopHostNs = kBegin;
  EXPECT_EQ(joined(CaptureCommand::reportLines(r, std::nullopt)),
            "--- start (named states; no deadline) ---\n"
            "--- frames ---\n"
            "  delivered (written) : 0\n"
            "  incomplete          : 0 (idle 0, blank 0, suspended 0, started 0, stopped 0, unknown 0, no image 0)\n"
            "  dropped             : 0 (encoder busy 0, writer failed 0, non-monotonic 0, after stop 0, not captured 0)\n"
            "  scaled (non-native) : 0\n"
            "  effective fps       : 0.00 over 0.000 s (configured 10)\n"
            "--- video ---\n"
            "  file size           : 0 bytes (0.00 MB)\n"
            "  duration            : 0.000 s\n"
            "--- geometry ---\n"
            "  no transitions\n"
            "stop reason: n/a\n");
}

// Stalled waiting for the first frame: the marker on that state only, the waiting-for and cause
// lines, no clock section without a first frame.
TEST(CaptureReportTest, StalledStartMarksItsState) {
  CaptureReport r;
  r.subject = CaptureSubject{CaptureSubject::Window{7}};
  r.machine.begin(kBegin);
  r.machine.advance(State::shareableContent, kBegin + 1 * kMs);
  r.machine.advance(State::streamConfigured, kBegin + 3 * kMs);
  r.machine.advance(State::firstFrameArrived, kBegin + 7 * kMs);
  r.machine.fail("stop requested before the first frame", kBegin + 1007 * kMs);
  r.stopHostNs = kBegin + 1010 * kMs;
  const auto lines = CaptureCommand::reportLines(r, std::nullopt);
  ASSERT_GE(lines.size(), 8u);
  EXPECT_EQ(lines[1], "  permission              1.0 ms");
  EXPECT_EQ(lines[3], "  streamConfigured        4.0 ms");
  // 17 characters, one padding space, then the 9-character field.
  EXPECT_EQ(lines[4], "  firstFrameArrived    1003.0 ms   ← STALLED here");
  EXPECT_EQ(lines[5], "  waiting for: the first COMPLETE frame from ScreenCaptureKit");
  EXPECT_EQ(lines[6], "  cause: stop requested before the first frame");
  EXPECT_EQ(lines[7], "--- frames ---");
  EXPECT_EQ(lines.back(), "stop reason: n/a");
}

TEST(CaptureReportTest, StalledInPermissionNamesTheCheck) {
  CaptureReport r;
  r.machine.begin(kBegin);
  r.machine.fail("Screen Recording is not granted", kBegin + 2 * kMs);
  r.stopHostNs = kBegin + 2 * kMs;
  const auto lines = CaptureCommand::reportLines(r, std::nullopt);
  EXPECT_EQ(lines[1], "  permission              2.0 ms   ← STALLED here");
  EXPECT_EQ(lines[2],
            "  waiting for: the Screen Recording TCC preflight (CGPreflightScreenCaptureAccess) to report granted");
}

std::string lineStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) return l;
  }
  return "(none)";
}

// The display-time line: a value, or n/a with " (synthetic)" only for the synthetic pattern of
// the first frame's own size.
TEST(CaptureReportTest, DisplayTimeLine) {
  struct Case {
    CaptureSubject subject;
    std::optional<uint64_t> displayTime;
    std::string line;
  };
  const Case cases[] = {
      {CaptureSubject{CaptureSubject::Synthetic{{1600, 1200}}}, std::nullopt,
       "  SCStreamFrameInfo.displayTime: n/a (synthetic)"},
      {CaptureSubject{CaptureSubject::Synthetic{{640, 480}}}, std::nullopt, "  SCStreamFrameInfo.displayTime: n/a"},
      {CaptureSubject{CaptureSubject::Window{7}}, std::nullopt, "  SCStreamFrameInfo.displayTime: n/a"},
      // Before the picture's time: a negative difference.
      {CaptureSubject{CaptureSubject::Window{7}}, kBegin + 37'500'000,
       "  SCStreamFrameInfo.displayTime − PTS = -0.500 ms"},
  };
  for (const auto& c : cases) {
    CaptureReport r = recorded();
    r.subject = c.subject;
    r.firstFrame->displayTimeHostNs = c.displayTime;
    EXPECT_EQ(lineStartingWith(CaptureCommand::reportLines(r, std::nullopt), "  SCStreamFrameInfo"), c.line);
  }
}

TEST(CaptureReportTest, FirstFrameWithoutScalesOrRect) {
  CaptureReport r = recorded();
  r.firstFrame->contentScale.reset();
  r.firstFrame->scaleFactor.reset();
  r.firstFrame->contentRect = screen::Rect{0.5, 10, 1440.25, 900};
  EXPECT_EQ(lineStartingWith(CaptureCommand::reportLines(r, std::nullopt), "  first frame "),
            "  first frame 1600x1200 px, contentScale n/a, scaleFactor n/a, contentRect {{0.5, 10}, {1440.25, 900}}");
}

TEST(CaptureReportTest, PixelFormatLine) {
  struct Case {
    screen::CapturePixelFormat format;
    std::optional<std::string> fallback;
    std::string line;
  };
  const Case cases[] = {
      {screen::CapturePixelFormat::bgra8, std::nullopt, "  pixel format        : bgra → HEVC Main"},
      {screen::CapturePixelFormat::ycbcr10, std::nullopt, "  pixel format        : x420 → HEVC Main10"},
      {screen::CapturePixelFormat::rgbaHalf, std::nullopt, "  pixel format        : rgbahalf → HEVC Main10"},
      {screen::CapturePixelFormat::bgra8, "rgbahalf refused by the writer",
       "  pixel format        : bgra → HEVC Main (fell back: rgbahalf refused by the writer)"},
  };
  for (const auto& c : cases) {
    CaptureReport r = recorded();
    r.pixelFormat = c.format;
    r.pixelFormatFallback = c.fallback;
    EXPECT_EQ(lineStartingWith(CaptureCommand::reportLines(r, std::nullopt), "  pixel format"), c.line);
  }
}

// More segments than frame counts: the missing counts are 0.
TEST(CaptureReportTest, SegmentsWithoutFrameCounts) {
  CaptureReport r = recorded();
  r.segments = {{"video.mov", 0, 999.5, 1600, 1200}, {"video.1.mov", 1000, 1466.667, 1200, 800}};
  r.framesPerSegment = {30};
  const auto lines = CaptureCommand::reportLines(r, std::nullopt);
  EXPECT_EQ(lineStartingWith(lines, "  video.mov"), "  video.mov  1600x1200  30 frames  [0.000 → 999.500 ms]");
  EXPECT_EQ(lineStartingWith(lines, "  video.1.mov"), "  video.1.mov  1200x800  0 frames  [1000.000 → 1466.667 ms]");
}

TEST(CaptureReportTest, GeometryTransitions) {
  CaptureReport r = recorded();
  const uint64_t t0 = r.anchor->t0HostNs;
  screen::GeometryTransition moved{t0 + 250'900'000,
                                   screen::GeometryChange(screen::GeometryChange::moved),
                                   windowTarget(100, 50, 800, 600, 2, 1),
                                   windowTarget(120.4, 50, 800, 600, 2, 1),
                                   std::nullopt,
                                   false,
                                   std::nullopt};
  screen::GeometryTransition pending{t0 + 700 * kMs,
                                     screen::GeometryChange(screen::GeometryChange::resized),
                                     windowTarget(120, 50, 800, 600, 2, 1),
                                     windowTarget(120, 50, 640, 480, 2, 1),
                                     screen::PixelSize{1280, 960},
                                     false,
                                     std::nullopt};
  screen::GeometryTransition reconfigured = pending;
  reconfigured.atHostNs = t0 + 900 * kMs;
  reconfigured.change = screen::GeometryChange(screen::GeometryChange::display | screen::GeometryChange::scale);
  reconfigured.to = windowTarget(1500, 0, 640, 480, 1, 2);
  reconfigured.newOutput = screen::PixelSize{640, 480};
  reconfigured.reconfigured = true;
  screen::GeometryTransition refused = pending;
  refused.atHostNs = t0 - 1'500'000;  // before t0: truncated toward zero
  refused.reconfigureError = "FAILED: the stream refused";
  r.transitions = {moved, pending, reconfigured, refused};
  r.targetGoneAtHostNs = t0 + 1200 * kMs + 999'999;
  const auto lines = CaptureCommand::reportLines(r, std::nullopt);
  auto it = std::find(lines.begin(), lines.end(), "--- geometry ---");
  ASSERT_NE(it, lines.end());
  const std::vector<std::string> geometry(it + 1, it + 7);
  EXPECT_EQ(joined(geometry),
            "  @250 ms moved: 800x600@100,50 ×2.0 disp_1 → 800x600@120,50 ×2.0 disp_1\n"
            "  @700 ms resized: 800x600@120,50 ×2.0 disp_1 → 640x480@120,50 ×2.0 disp_1 — output → 1280x960 (pending)\n"
            "  @900 ms display+scale: 800x600@120,50 ×2.0 disp_1 → 640x480@1500,0 ×1.0 disp_2 — output → 640x480 "
            "(reconfigured)\n"
            "  @-1 ms resized: 800x600@120,50 ×2.0 disp_1 → 640x480@120,50 ×2.0 disp_1 — output → 1280x960 (FAILED: "
            "the stream refused)\n"
            "  target window disappeared at @1200 ms\n"
            "stop reason: SIGINT\n");
}

// Without an anchor every offset is 0, and a duration that is not positive gives 0 frames per second.
TEST(CaptureReportTest, OffsetsAndRatesWithoutAnchorOrDuration) {
  CaptureReport r = recorded();
  r.anchor.reset();
  r.transitions = {screen::GeometryTransition{kBegin + 999 * kMs, screen::GeometryChange(screen::GeometryChange::moved),
                                              windowTarget(0, 0, 10, 10, 1, 1), windowTarget(5, 0, 10, 10, 1, 1),
                                              std::nullopt, false, std::nullopt}};
  r.targetGoneAtHostNs = kBegin + 2000 * kMs;
  auto lines = CaptureCommand::reportLines(r, std::nullopt);
  EXPECT_EQ(lineStartingWith(lines, "  @"), "  @0 ms moved: 10x10@0,0 ×1.0 disp_1 → 10x10@5,0 ×1.0 disp_1");
  EXPECT_EQ(lineStartingWith(lines, "  target window"), "  target window disappeared at @0 ms");
  EXPECT_EQ(lineStartingWith(lines, "  effective fps"), "  effective fps       : 0.00 over 0.000 s (configured 30)");

  r = recorded();
  r.stopHostNs = r.anchor->t0HostNs - 5 * kMs;
  lines = CaptureCommand::reportLines(r, std::nullopt);
  EXPECT_EQ(lineStartingWith(lines, "  effective fps"), "  effective fps       : 0.00 over -0.005 s (configured 30)");
}

TEST(CaptureReportTest, StopReasonsAndWriterErrors) {
  CaptureReport r = recorded();
  r.stopReason = screen::StopReason{screen::StopReason::Duration{30}};
  r.writerErrors = {"append failed", "finish failed"};
  const auto lines = CaptureCommand::reportLines(r, "take.json");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[lines.size() - 4], "stop reason: --seconds 30.0 elapsed");
  EXPECT_EQ(lines[lines.size() - 3], "writer error: append failed");
  EXPECT_EQ(lines[lines.size() - 2], "writer error: finish failed");
  EXPECT_EQ(lines[lines.size() - 1], "manifest: take.json");
}

// Paths, reasons and errors may quote names from outside: printed, each stays one line of text
// with its controls escaped and its ill-formed bytes replaced.
TEST(CaptureReportTest, PrintedLinesShowTextFromOutsideEscaped) {
  struct ReportIo final : Io {
    std::string out_;
    void out(std::string_view t) override { out_ += t; }
    void err(std::string_view) override {}
  };
  CaptureReport r = recorded();
  r.segments = {{"video\x1b]0;pwned\x07.mov", 0, 1466.667, 1600, 1200}};
  r.pixelFormatFallback = "no\rformat";
  r.stopReason = screen::StopReason{screen::StopReason::WriterFailed{"cannot write video\x1b[2J.mov\n: full"}};
  r.writerErrors = {"append failed\u009b31m\xff"};
  ReportIo io;
  CaptureCommand::printReport(r, "take\x1b[31m\t/take.json", io);
  const auto lines = CaptureCommand::reportLines(r, "take\x1b[31m\t/take.json");
  EXPECT_EQ(std::count(io.out_.begin(), io.out_.end(), '\n'), static_cast<std::ptrdiff_t>(lines.size()));
  for (const std::string_view line : {
           "  video\\x1b]0;pwned\\x07.mov  1600x1200  45 frames  [0.000 \u2192 1466.667 ms]\n",
           " (fell back: no\\rformat)\n",
           "\nstop reason: video writer failed: cannot write video\\x1b[2J.mov\\n: full\n",
           "\nwriter error: append failed\\x9b31m\ufffd\n",
           "\nmanifest: take\\x1b[31m\\t/take.json\n",
       }) {
    EXPECT_NE(io.out_.find(line), std::string::npos) << line << "\n" << io.out_;
  }
}

TEST(CaptureReportTest, ShortDecimals) {
  const std::pair<double, std::string_view> cases[] = {
      {2, "2.0"}, {0.5, "0.5"}, {0.9, "0.9"}, {30, "30.0"}, {100000, "100000.0"}, {1.25e-7, "1.25e-07"}, {-3, "-3.0"}};
  for (const auto& [v, text] : cases) EXPECT_EQ(CaptureCommand::shortDecimal(v), text) << v;
}

}  // namespace
}  // namespace tal::lumetra
