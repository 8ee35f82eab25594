#include "lumetra/stdin_controls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tal::lumetra {
namespace {

using namespace std::chrono_literals;
using screen::CameraRect;
using screen::PointerAXSampler;
using screen::StopReason;

// Output from the handler's thread, read by the test's.
struct RecordingIo final : Io {
  std::mutex mu;
  std::condition_variable cv;
  std::string out_, err_;
  void out(std::string_view t) override {
    std::lock_guard g(mu);
    out_ += t;
    cv.notify_all();
  }
  void err(std::string_view t) override {
    std::lock_guard g(mu);
    err_ += t;
    cv.notify_all();
  }
};

// The screen source, the sampler and the camera recorder as the handler sees them.
struct Fakes {
  RecordingIo io;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<StopReason> stops;
  std::vector<uint64_t> markTimes;
  std::vector<std::pair<CameraRect, uint64_t>> placements;
  std::shared_ptr<MarkTarget> marks = std::make_shared<MarkTarget>();
  std::shared_ptr<CameraLayoutTarget> cameraLayout = std::make_shared<CameraLayoutTarget>();

  StdinControlTargets targets() {
    return StdinControlTargets{[this](StopReason r) {
                                 std::lock_guard g(mu);
                                 stops.push_back(std::move(r));
                                 cv.notify_all();
                               },
                               marks, cameraLayout, io};
  }
  // A sampler that numbers its marks and reports them 5 ms after t0 = 1000 ns.
  MarkTarget::Marker sampler() {
    return [this](uint64_t at) -> std::expected<PointerAXSampler::Mark, PointerAXSampler::MarkRefusal> {
      markTimes.push_back(at);
      return PointerAXSampler::Mark{static_cast<int64_t>(markTimes.size()), 5, "2026-01-02T03:04:05.006Z"};
    };
  }
  CameraLayoutTarget::Recorder recorder() {
    return [this](const CameraRect& rect, uint64_t at) { placements.emplace_back(rect, at); };
  }
};

CameraRect rect(double x, double y, double size, bool visible, CameraRect::Reason reason) {
  CameraRect r;
  r.x = x;
  r.y = y;
  r.size = size;
  r.visible = visible;
  r.reason = reason;
  return r;
}

TEST(StdinControls, MarkIsAnsweredByTheTakesState) {
  using Refusal = PointerAXSampler::MarkRefusal;
  auto refusing = [](Refusal r) -> MarkTarget::Marker {
    return [r](uint64_t) -> std::expected<PointerAXSampler::Mark, Refusal> { return std::unexpected(r); };
  };
  struct Case {
    const char* name;
    std::function<void(Fakes&)> setUp;
    std::string line;
  };
  const Case cases[] = {
      {"while the take starts", [](Fakes&) {}, R"({"event":"mark-failed","reason":"not-recording"})"},
      {"no hints layer", [](Fakes& f) { f.marks->open(std::shared_ptr<PointerAXSampler>{}); },
       R"({"event":"mark-failed","reason":"no-hints-layer"})"},
      {"accepted", [](Fakes& f) { f.marks->open(f.sampler()); },
       R"({"event":"marked","seq":1,"t_ms":5,"t_utc":"2026-01-02T03:04:05.006Z"})"},
      {"write failed", [&](Fakes& f) { f.marks->open(refusing(Refusal::writeFailed)); },
       R"({"event":"mark-failed","reason":"write-failed"})"},
      {"sampler not recording", [&](Fakes& f) { f.marks->open(refusing(Refusal::notRecording)); },
       R"({"event":"mark-failed","reason":"not-recording"})"},
      {"stopping", [](Fakes& f) {
         f.marks->open(f.sampler());
         f.marks->close();
       },
       R"({"event":"mark-failed","reason":"not-recording"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    c.setUp(f);
    StdinControls controls(f.targets());
    controls.handle("mark\n", 42);
    EXPECT_EQ(f.io.out_, "SCREEN_EVENT " + c.line + "\n");
    EXPECT_EQ(f.io.err_, "");
    EXPECT_TRUE(f.stops.empty());
  }
}

TEST(StdinControls, CommandsOfOneChunkShareItsTime) {
  Fakes f;
  f.marks->open(f.sampler());
  f.cameraLayout->setRecorder(f.recorder());
  StdinControls controls(f.targets());
  controls.handle("mark\ncamera-rect 0.5 0.5 0.2 true drag\nmark\nma", 7000);
  controls.handle("rk\n", 9000);  // the line finished by a later chunk takes that chunk's time
  EXPECT_EQ(f.markTimes, (std::vector<uint64_t>{7000, 7000, 9000}));
  ASSERT_EQ(f.placements.size(), 1u);
  EXPECT_EQ(f.placements[0].first, rect(0.5, 0.5, 0.2, true, CameraRect::Reason::drag));
  EXPECT_EQ(f.placements[0].second, 7000u);
  EXPECT_EQ(f.io.out_,
            "SCREEN_EVENT {\"event\":\"marked\",\"seq\":1,\"t_ms\":5,\"t_utc\":\"2026-01-02T03:04:05.006Z\"}\n"
            "SCREEN_EVENT {\"event\":\"marked\",\"seq\":2,\"t_ms\":5,\"t_utc\":\"2026-01-02T03:04:05.006Z\"}\n"
            "SCREEN_EVENT {\"event\":\"marked\",\"seq\":3,\"t_ms\":5,\"t_utc\":\"2026-01-02T03:04:05.006Z\"}\n");
  EXPECT_EQ(f.io.err_, "");
}

TEST(StdinControls, CameraRectGoesToTheRecorderWhileThereIsOne) {
  Fakes f;
  StdinControls controls(f.targets());
  const std::string line = "camera-rect 0.5 0.5 0.2 true drag\n";
  controls.handle(line, 1);  // no camera in this take (yet)
  EXPECT_EQ(f.io.err_, "lumetra: camera-rect ignored: no camera in this take\n");
  f.cameraLayout->setRecorder(f.recorder());
  controls.handle(line, 2);
  f.cameraLayout->clear();  // the take is stopping
  controls.handle(line, 3);
  EXPECT_EQ(f.io.err_,
            "lumetra: camera-rect ignored: no camera in this take\n"
            "lumetra: camera-rect ignored: no camera in this take\n");
  ASSERT_EQ(f.placements.size(), 1u);
  EXPECT_EQ(f.placements[0].second, 2u);
  EXPECT_EQ(f.io.out_, "");
}

TEST(StdinControls, OtherLinesAreQuotedOnStandardError) {
  Fakes f;
  f.cameraLayout->setRecorder(f.recorder());
  StdinControls controls(f.targets());
  const std::string longRect = "camera-rect 0.5 0.5 0.2 true drag " + std::string(80, 'x');
  controls.handle("  hello  \n\ncamera-rect 1.5 0.5 0.2 true drag\n" + longRect + "\n\x1b[2Jmark\x1b]0;x\x07\r\n", 1);
  EXPECT_EQ(f.io.err_,
            "lumetra: ignored stdin command 'hello'\n"
            "lumetra: ignored stdin command 'camera-rect 1.5 0.5 0.2 true drag'\n"
            "lumetra: ignored stdin command '" + longRect.substr(0, 64) + "'\n"
            "lumetra: ignored stdin command '\\x1b[2Jmark\\x1b]0;x\\x07'\n");
  EXPECT_TRUE(f.placements.empty());
  EXPECT_EQ(f.io.out_, "");
}

// Through a pipe as the tool's standard input: commands reach the take, and the end of input stops
// it with `interrupt`, once.
TEST(StdinHandler, ServesAPipeAndStopsTheTakeAtItsEnd) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fakes f;
  uint64_t clock = 500;
  auto handler = StdinHandler::install(p[0], f.targets(), [&] { return clock++; });
  ASSERT_NE(handler, nullptr);
  ASSERT_EQ(::write(p[1], "mark\nmark\n", 10), 10);
  {
    std::unique_lock lock(f.io.mu);
    ASSERT_TRUE(f.io.cv.wait_for(lock, 10s, [&] { return std::count(f.io.out_.begin(), f.io.out_.end(), '\n') == 2; }));
  }
  EXPECT_EQ(f.io.out_,
            "SCREEN_EVENT {\"event\":\"mark-failed\",\"reason\":\"not-recording\"}\n"
            "SCREEN_EVENT {\"event\":\"mark-failed\",\"reason\":\"not-recording\"}\n");
  ::close(p[1]);
  {
    std::unique_lock lock(f.mu);
    ASSERT_TRUE(f.cv.wait_for(lock, 10s, [&] { return !f.stops.empty(); }));
  }
  handler.reset();
  ::close(p[0]);
  EXPECT_EQ(f.stops, (std::vector<StopReason>{StopReason{StopReason::Interrupt{}}}));
}

// Removed by the run while the input is still open: no stop is requested.
TEST(StdinHandler, RemovingItAsksForNoStop) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fakes f;
  auto handler = StdinHandler::install(p[0], f.targets());
  ASSERT_NE(handler, nullptr);
  handler.reset();
  ::close(p[1]);
  ::close(p[0]);
  EXPECT_TRUE(f.stops.empty());
}

}  // namespace
}  // namespace tal::lumetra
