#include "screen/camera/camera_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "platform/camera/sim_camera_system.h"
#include "screen/capture/test_dir.h"

namespace tal::screen {
namespace {

using platform::camera::CameraAuthorization;
using platform::camera::CameraDeviceInfo;
using platform::camera::CameraFrame;
using platform::camera::CameraLost;
using platform::camera::CameraRunning;
using platform::camera::CameraSourceEvent;
using R = CameraRect::Reason;

constexpr int64_t kMs = 1'000'000;

// A camera the test drives by hand: the recorder's handler is kept, events are sent when asked.
class ManualSource final : public platform::camera::CameraSource {
 public:
  void start(platform::camera::CameraEventHandler h) override { handler = std::move(h); }
  void stop() override {
    ++stops;
    handler = nullptr;
  }
  std::optional<CameraDeviceInfo> device() const override { return info; }
  void send(CameraSourceEvent e) {
    if (handler) handler(std::move(e));
  }
  platform::camera::CameraEventHandler handler;
  std::optional<CameraDeviceInfo> info = CameraDeviceInfo{"usb-Acme-video-index0", "Acme Cam", "external"};
  int stops = 0;
};

class ManualSystem final : public platform::camera::CameraSystem {
 public:
  std::vector<CameraDeviceInfo> discoverDevices() override { return {}; }
  std::optional<std::string> defaultDeviceID() override { return std::nullopt; }
  CameraAuthorization authorization() override { return auth; }
  void requestAccess(std::function<void(bool)> completion) override { pendingAccess = std::move(completion); }
  std::shared_ptr<platform::camera::CameraSource> makeSource(const std::string& device) override {
    requested = device;
    return source;
  }
  CameraAuthorization auth = CameraAuthorization::granted;
  std::function<void(bool)> pendingAccess;
  std::string requested;
  std::shared_ptr<ManualSource> source = std::make_shared<ManualSource>();
};

// A movie sink that records what it is offered; refusals and failure are scripted.
struct SinkLog {
  std::vector<uint64_t> appended;
  bool refuse = false;
  bool failOnRefusal = false;
  bool finishResult = true;
  int finishes = 0;
  int discards = 0;
};
class RecordingSink final : public CameraSink {
 public:
  explicit RecordingSink(std::shared_ptr<SinkLog> log) : log_(std::move(log)) {}
  bool append(const CameraFrame& f) override {
    if (log_->refuse) {
      failed_ = log_->failOnRefusal;
      return false;
    }
    log_->appended.push_back(f.hostNs);
    return true;
  }
  bool failed() const override { return failed_; }
  bool finish() override {
    ++log_->finishes;
    return log_->finishResult;
  }
  void discard() override { ++log_->discards; }

 private:
  std::shared_ptr<SinkLog> log_;
  bool failed_ = false;
};

std::string describe(const CameraRecorderState& s) {
  if (auto* r = std::get_if<CameraRecorderState::Recording>(&s.value)) {
    return "recording " + (r->device ? r->device->uniqueID : std::string("-"));
  }
  if (auto* r = std::get_if<CameraRecorderState::Resumed>(&s.value)) {
    return "resumed " + (r->device ? r->device->uniqueID : std::string("-"));
  }
  return "lost " + std::get<CameraRecorderState::Lost>(s.value).reason;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

const CaptureTarget kTarget{CaptureTarget::Kind::window, 7u, 1u, 42, "Notes", std::nullopt, "Plan",
                            Rect{0, 0, 1280, 800}, 2.0};

class CameraRecorderTest : public ::testing::Test {
 protected:
  CameraRecorderTest() : queue(scheduler.makeQueue("lab.talvane.screen.camera")) {}

  std::shared_ptr<CameraRecorder> make(std::shared_ptr<platform::camera::CameraSystem> system,
                                       std::optional<double> watchdog = 0.5) {
    CameraRecorder::Params p;
    p.request.device = "default";
    p.request.shape = "circle";
    p.system = std::move(system);
    p.makeSink = [log = sinkLog](const std::string&) -> std::expected<std::unique_ptr<CameraSink>, CameraWriterError> {
      return std::make_unique<RecordingSink>(log);
    };
    p.onState = [this](const CameraRecorderState& s) { states.push_back(describe(s)); };
    p.takeID = "take_018cc251-f400-7b60-8cf4-8a3c367d42d5";
    p.watchdogInterval = watchdog;
    p.queue = std::shared_ptr<base::SerialQueue>(queue.get(), [](base::SerialQueue*) {});
    p.hostNow = [this] { return static_cast<uint64_t>(scheduler.now()); };
    p.wallNow = [] { return UtcTime{1767225600.0}; };
    return CameraRecorder::make(std::move(p));
  }

  // The layer's rows as (t_ms, visible, reason) texts.
  std::vector<std::string> rows(CameraRecorder& r) {
    std::vector<std::string> out;
    const auto dir = r.layerDir();
    if (!dir) return out;
    for (const auto& l : lines(testing::readFile(tmp / (*dir + "/camera-layout.jsonl")))) out.push_back(l);
    return out;
  }
  uint64_t at(int64_t msAfterT0) const { return static_cast<uint64_t>(anchor.t0HostNs + msAfterT0 * kMs); }
  void sendAt(ManualSource& s, int64_t ms, CameraSourceEvent e) {
    scheduler.runUntil(static_cast<int64_t>(at(ms)));
    s.send(std::move(e));
    scheduler.runReady();
  }
  void frameAt(ManualSource& s, double ms) {
    const auto ns = static_cast<uint64_t>(static_cast<int64_t>(anchor.t0HostNs) + static_cast<int64_t>(ms * 1e6));
    scheduler.runUntil(std::max<int64_t>(scheduler.now(), static_cast<int64_t>(ns)));
    s.send(CameraFrame{ns, nullptr});
    scheduler.runReady();
  }

  base::VirtualScheduler scheduler;
  std::unique_ptr<base::VirtualQueue> queue;
  testing::TempDir tmp;
  std::shared_ptr<SinkLog> sinkLog = std::make_shared<SinkLog>();
  std::vector<std::string> states;
  ClockAnchor anchor{static_cast<uint64_t>(base::ManualClock::kDefaultStart) + 1'000 * kMs, UtcTime{1767225601.0}};
};

// Denied, restricted, or an access request refused: the start row, one loss row, no files, no summary.
TEST_F(CameraRecorderTest, DeniedCameraLeavesOnlyTheLayer) {
  for (auto auth : {CameraAuthorization::denied, CameraAuthorization::restricted, CameraAuthorization::notDetermined}) {
    SCOPED_TRACE(std::string(rawValue(auth)));
    states.clear();
    auto system = std::make_shared<ManualSystem>();
    system->auth = auth;
    auto recorder = make(system);
    anchor.t0HostNs = static_cast<uint64_t>(scheduler.now());  // each case starts its own take
    ASSERT_TRUE(recorder->start(kTarget, tmp.path(), anchor));
    scheduler.runFor(10 * kMs);
    if (auth == CameraAuthorization::notDetermined) {
      ASSERT_TRUE(system->pendingAccess);
      system->pendingAccess(false);
      scheduler.runFor(10 * kMs);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"lost camera-denied"}));
    const auto r = rows(*recorder);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], R"({"t_utc":"2026-01-01T00:00:01.000Z","t_ms":0,"x":1,"y":1,"size":0.25,"visible":true,"reason":"start"})");
    EXPECT_NE(r[1].find(R"("visible":false,"reason":"camera-lost")"), std::string::npos) << r[1];
    scheduler.runFor(8000 * kMs);  // the watchdog stays quiet while lost
    ASSERT_TRUE(recorder->stop());
    EXPECT_EQ(states.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(tmp / "camera.mov"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "camera-frames.jsonl"));
    EXPECT_EQ(recorder->summary(), std::nullopt);
    EXPECT_EQ(recorder->counts().lost, std::vector<std::string>{"camera-denied"});
    const auto header = testing::readFile(tmp / (*recorder->layerDir() + "/layer.json"));
    EXPECT_NE(header.find(R"("start_utc": "2026-01-01T00:00:01.000Z",)"), std::string::npos);
    EXPECT_NE(header.find(R"("end_utc": "2026-01-01T00:00:09.0)"), std::string::npos);
    EXPECT_NE(header.find(R"("gaps": [])"), std::string::npos);
    std::filesystem::remove_all(tmp / "layers");
  }
}

TEST_F(CameraRecorderTest, AnAccessRefusalAfterStopIsDropped) {
  auto system = std::make_shared<ManualSystem>();
  system->auth = CameraAuthorization::notDetermined;
  auto recorder = make(system);
  scheduler.runUntil(static_cast<int64_t>(at(0)));
  ASSERT_TRUE(recorder->start(kTarget, tmp.path(), anchor));
  scheduler.runFor(10 * kMs);
  ASSERT_TRUE(recorder->stop());
  system->pendingAccess(false);
  scheduler.runFor(10 * kMs);
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(rows(*recorder).size(), 1u);
  EXPECT_TRUE(recorder->counts().lost.empty());
}

// A camera that runs and never delivers: one no-frames loss after 5 s, the empty movie discarded.
TEST_F(CameraRecorderTest, CameraThatNeverDelivers) {
  auto control = scheduler.makeQueue("control"), framesQueue = scheduler.makeQueue("frames");
  auto system = std::make_shared<platform::camera::SimCameraSystem>(*control, *framesQueue, scheduler.clock());
  platform::camera::SimCameraDevice silent{{"cam", "Silent", "built-in"}};
  silent.delivers = false;
  system->setDevices({silent});
  system->setDefaultDeviceID("cam");
  auto recorder = make(system);
  scheduler.runUntil(static_cast<int64_t>(at(0)));
  ASSERT_TRUE(recorder->start(kTarget, tmp.path(), anchor));
  scheduler.runFor(5000 * kMs);
  EXPECT_TRUE(states.empty()) << "not before 5 s";
  scheduler.runFor(600 * kMs);
  EXPECT_EQ(states, (std::vector<std::string>{"lost camera-no-frames"}));
  scheduler.runFor(10000 * kMs);
  EXPECT_EQ(states.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(tmp / "camera-frames.jsonl"));
  ASSERT_TRUE(recorder->stop());
  EXPECT_EQ(sinkLog->discards, 1);
  EXPECT_EQ(sinkLog->finishes, 0);
  EXPECT_FALSE(std::filesystem::exists(tmp / "camera-frames.jsonl"));
  EXPECT_EQ(recorder->summary(), std::nullopt);
}

// A 60 fps camera reaches the movie at about 30 fps; losing and regaining the camera on the
// simulated backend gives a loss row, then the desired placement back with reason start.
TEST_F(CameraRecorderTest, SixtyFramesASecondAreThinnedAndAnUnplugResumes) {
  auto control = scheduler.makeQueue("control"), framesQueue = scheduler.makeQueue("frames");
  auto system = std::make_shared<platform::camera::SimCameraSystem>(*control, *framesQueue, scheduler.clock());
  platform::camera::SimCameraDevice fast{{"cam", "Fast", "external"}};
  fast.frameIntervalNs = 16'666'667;
  system->setDevices({fast});
  system->setDefaultDeviceID("cam");
  auto recorder = make(system);
  scheduler.runUntil(static_cast<int64_t>(at(0)));
  ASSERT_TRUE(recorder->start(kTarget, tmp.path(), anchor));
  scheduler.runFor(1000 * kMs);
  auto c = recorder->counts();
  EXPECT_NEAR(static_cast<double>(c.frames), 30, 1);
  EXPECT_NEAR(static_cast<double>(c.thinned), 30, 1);
  EXPECT_EQ(states, (std::vector<std::string>{"recording cam"}));

  system->unplug("cam");
  scheduler.runFor(500 * kMs);
  system->unplug("cam");  // nothing more to lose
  system->plug(fast);
  scheduler.runFor(500 * kMs);
  EXPECT_EQ(states, (std::vector<std::string>{"recording cam", "lost camera-disconnected", "resumed cam"}));
  ASSERT_TRUE(recorder->stop());
  const auto r = rows(*recorder);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_NE(r[1].find(R"("visible":false,"reason":"camera-lost")"), std::string::npos);
  EXPECT_NE(r[2].find(R"("x":1,"y":1,"size":0.25,"visible":true,"reason":"start")"), std::string::npos);
  ASSERT_TRUE(recorder->summary());
  EXPECT_EQ(recorder->summary()->device, "external");
}

TEST_F(CameraRecorderTest, ThinningAtTheGap) {
  struct Case {
    const char* name;
    std::vector<double> framesMs;
    int64_t kept, thinned;
  };
  const Case cases[] = {
      {"30 ms apart: all kept", {0, 30, 60, 90}, 4, 0},
      {"29.999 ms apart: every other thinned", {0, 29.999, 59.998, 89.997, 119.996}, 3, 2},
      {"an earlier frame is kept and becomes the reference", {100, 50, 60, 80}, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = std::make_shared<ManualSystem>();
    auto recorder = make(system, std::nullopt);
    scheduler.runUntil(std::max<int64_t>(scheduler.now(), static_cast<int64_t>(at(-10))));
    ASSERT_TRUE(recorder->start(kTarget, tmp.path(), anchor));
    scheduler.runReady();
    for (double ms : c.framesMs) {
      const auto ns = static_cast<uint64_t>(static_cast<int64_t>(anchor.t0HostNs) + static_cast<int64_t>(std::llround(ms * 1e6)));
      system->source->send(CameraFrame{ns, nullptr});
      scheduler.runReady();
    }
    const auto counts = recorder->counts();
    EXPECT_EQ(counts.frames, c.kept);
    EXPECT_EQ(counts.thinned, c.thinned);
    ASSERT_TRUE(recorder->stop());
    std::filesystem::remove_all(tmp / "layers");
  }
}

TEST_F(CameraRecorderTest, OffsetOfTheFirstFrame) {
  struct Case {
    int64_t firstNsAfterT0;
    int64_t offsetMs;
  };
  for (const Case c : {Case{12'500'000, 13}, Case{12'400'000, 12}, Case{-2'500'000, -3}, Case{0, 0}}) {
    SCOPED_TRACE(c.firstNsAfterT0);
    auto system = std::make_shared<ManualSystem>();
    auto recorder = make(system, std::nullopt);
    scheduler.runUntil(std::max<int64_t>(scheduler.now(), static_cast<int64_t>(at(-10))));
    ASSERT_TRUE(recorder->start(kTarget, tmp.path(), anchor));
    scheduler.runReady();
    system->source->send(CameraFrame{static_cast<uint64_t>(static_cast<int64_t>(anchor.t0HostNs) + c.firstNsAfterT0), nullptr});
    scheduler.runReady();
    ASSERT_TRUE(recorder->stop());
    ASSERT_TRUE(recorder->summary());
    EXPECT_EQ(recorder->summary()->offsetMs, c.offsetMs);
    EXPECT_EQ(recorder->summary()->device, "external");
    std::filesystem::remove_all(tmp / "layers");
  }
}

TEST_F(CameraRecorderTest, FramesFileLayoutRowsAndLosses) {
  auto system = std::make_shared<ManualSystem>();
  auto recorder = make(system);
  scheduler.runUntil(static_cast<int64_t>(at(0)));
  ASSERT_TRUE(recorder->start(kTarget, tmp.path(), anchor));
  scheduler.runReady();
  EXPECT_EQ(system->requested, "default");
  auto& src = *system->source;
  sendAt(src, 5, CameraRunning{at(5)});
  frameAt(src, 20);
  frameAt(src, 53.5);
  const CameraRect dragged{0.2, 0.3, 0.4, true, R::drag};
  recorder->layout(dragged, at(60));
  recorder->layout(dragged, at(61));  // the same placement: one row
  scheduler.runReady();
  // The camera stops delivering: a stall after more than 2 s, then a second loss changes nothing.
  scheduler.runUntil(static_cast<int64_t>(at(2600)));
  sendAt(src, 2700, CameraLost{at(2700), "camera-disconnected"});
  const CameraRect hidden{0.5, 0.5, 0.3, true, R::drag};
  recorder->layout(hidden, at(2800));  // while lost: written hidden
  scheduler.runReady();
  frameAt(src, 3000);
  ASSERT_TRUE(recorder->stop());

  EXPECT_EQ(states, (std::vector<std::string>{"recording usb-Acme-video-index0", "lost camera-stalled",
                                              "resumed usb-Acme-video-index0"}));
  const auto counts = recorder->counts();
  EXPECT_EQ(counts, (CameraRecorder::Counts{3, 0, 0, {"camera-stalled"}}));
  const auto r = rows(*recorder);
  ASSERT_EQ(r.size(), 5u);
  EXPECT_NE(r[1].find(R"("t_ms":60,"x":0.2,"y":0.3,"size":0.4,"visible":true,"reason":"drag")"), std::string::npos) << r[1];
  EXPECT_NE(r[2].find(R"("t_ms":2500,"x":0.2,"y":0.3,"size":0.4,"visible":false,"reason":"camera-lost")"), std::string::npos) << r[2];
  EXPECT_NE(r[3].find(R"("t_ms":2800,"x":0.5,"y":0.5,"size":0.3,"visible":false,"reason":"drag")"), std::string::npos) << r[3];
  EXPECT_NE(r[4].find(R"("t_ms":3000,"x":0.5,"y":0.5,"size":0.3,"visible":true,"reason":"start")"), std::string::npos) << r[4];

  const auto framesFile = lines(testing::readFile(tmp / "camera-frames.jsonl"));
  ASSERT_EQ(framesFile.size(), 3u);
  EXPECT_EQ(framesFile[0].rfind(R"({"i":0,"pts_ms":0.000,)", 0), 0u) << framesFile[0];
  EXPECT_NE(framesFile[0].find(R"("t_utc":"2026-01-01T00:00:01.020Z")"), std::string::npos) << framesFile[0];
  EXPECT_EQ(framesFile[1].rfind(R"({"i":1,"pts_ms":33.500,)", 0), 0u) << framesFile[1];
  EXPECT_EQ(sinkLog->appended.size(), 3u);
  EXPECT_EQ(sinkLog->finishes, 1);
  ASSERT_TRUE(recorder->summary());
  EXPECT_EQ(recorder->summary()->offsetMs, 20);
}

TEST_F(CameraRecorderTest, StopBeforeAnyFrameDiscards) {
  auto system = std::make_shared<ManualSystem>();
  auto recorder = make(system);
  scheduler.runUntil(static_cast<int64_t>(at(0)));
  ASSERT_TRUE(recorder->start(kTarget, tmp.path(), anchor));
  scheduler.runReady();
  ASSERT_TRUE(recorder->stop());
  EXPECT_EQ(sinkLog->discards, 1);
  EXPECT_EQ(sinkLog->finishes, 0);
  EXPECT_EQ(system->source->stops, 1);
  EXPECT_EQ(recorder->summary(), std::nullopt);
  // Events after stop are dropped.
  system->source->send(CameraFrame{at(10), nullptr});
  scheduler.runReady();
  EXPECT_EQ(recorder->counts().frames, 0);
}

TEST_F(CameraRecorderTest, WriterRefusalsStallAndFailure) {
  {
    // Refused for more than 2 s without failing: a stall.
    auto system = std::make_shared<ManualSystem>();
    auto recorder = make(system, std::nullopt);
    scheduler.runUntil(static_cast<int64_t>(at(0)));
    ASSERT_TRUE(recorder->start(kTarget, tmp.path(), anchor));
    scheduler.runReady();
    frameAt(*system->source, 10);
    sinkLog->refuse = true;
    for (int ms = 100; ms <= 2100; ms += 100) frameAt(*system->source, ms);
    EXPECT_EQ(states, (std::vector<std::string>{"recording usb-Acme-video-index0"}));
    frameAt(*system->source, 2200);
    EXPECT_EQ(states.back(), "lost camera-writer-stalled");
    sinkLog->refuse = false;
    frameAt(*system->source, 2300);
    EXPECT_EQ(states.back(), "resumed usb-Acme-video-index0");
    ASSERT_TRUE(recorder->stop());
    EXPECT_EQ(recorder->counts().unwritten, 22);
    std::filesystem::remove_all(tmp / "layers");
  }
  states.clear();
  sinkLog = std::make_shared<SinkLog>();
  {
    // A failed writer: lost for good, every later frame unwritten.
    auto system = std::make_shared<ManualSystem>();
    auto recorder = make(system, std::nullopt);
    scheduler.runUntil(std::max<int64_t>(scheduler.now(), static_cast<int64_t>(at(3000))));
    ASSERT_TRUE(recorder->start(kTarget, tmp.path(), anchor));
    scheduler.runReady();
    frameAt(*system->source, 3010);
    sinkLog->refuse = true;
    sinkLog->failOnRefusal = true;
    frameAt(*system->source, 3100);
    sinkLog->refuse = false;
    frameAt(*system->source, 3200);
    frameAt(*system->source, 3300);
    EXPECT_EQ(states, (std::vector<std::string>{"recording usb-Acme-video-index0", "lost camera-writer-failed"}));
    ASSERT_TRUE(recorder->stop());
    EXPECT_EQ(recorder->counts(), (CameraRecorder::Counts{1, 0, 3, {"camera-writer-failed"}}));
  }
}

TEST_F(CameraRecorderTest, TargetChangesWriteNothingAndALayerThatCannotBeMadeFailsStart) {
  auto system = std::make_shared<ManualSystem>();
  auto recorder = make(system);
  testing::writeFile(tmp / "layers", "a file where the folder should be");
  scheduler.runUntil(static_cast<int64_t>(at(0)));
  EXPECT_FALSE(recorder->start(kTarget, tmp.path(), anchor));
  EXPECT_EQ(recorder->layerDir(), std::nullopt);
  scheduler.runFor(6000 * kMs);
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(system->requested, "");

  std::filesystem::remove(tmp / "layers");
  auto second = make(system);
  ASSERT_TRUE(second->start(kTarget, tmp.path(), anchor));
  second->targetDidChange(kTarget, at(100));
  scheduler.runReady();
  EXPECT_EQ(rows(*second).size(), 1u);
  ASSERT_TRUE(second->stop());
  EXPECT_EQ(second->layerDir()->rfind("layers/camera-layout.clyr_", 0), 0u);
}

}  // namespace
}  // namespace tal::screen
