#include "platform/camera/sim_camera_system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::camera {
namespace {

constexpr int64_t kMs = 1'000'000;

// What a handler saw, as short texts: "running", "frame WxH", "lost <reason>".
struct Recorder {
  std::vector<std::string> events;
  std::vector<uint64_t> times;
  CameraEventHandler handler() {
    return [this](CameraSourceEvent e) {
      if (auto* r = std::get_if<CameraRunning>(&e)) {
        events.push_back("running");
        times.push_back(r->atNs);
      } else if (auto* f = std::get_if<CameraFrame>(&e)) {
        events.push_back("frame " + std::to_string(f->sample->width()) + "x" + std::to_string(f->sample->height()));
        times.push_back(f->hostNs);
      } else {
        const auto& l = std::get<CameraLost>(e);
        events.push_back("lost " + l.reason);
        times.push_back(l.atNs);
      }
    };
  }
  size_t count(const std::string& what) const { return static_cast<size_t>(std::count(events.begin(), events.end(), what)); }
};

class SimCameraTest : public ::testing::Test {
 protected:
  SimCameraTest() : control(scheduler.makeQueue("control")), frames(scheduler.makeQueue("frames")),
                    system(*control, *frames, scheduler.clock()) {
    system.setDevices({SimCameraDevice{{"cam-a", "Camera A", "external"}, 1920, 1080, 33 * kMs},
                       SimCameraDevice{{"cam-b", "Camera B", "built-in"}, 640, 480, 50 * kMs}});
    system.setDefaultDeviceID("cam-b");
  }
  tal::base::VirtualScheduler scheduler;
  std::unique_ptr<tal::base::VirtualQueue> control, frames;
  SimCameraSystem system;
};

TEST_F(SimCameraTest, OpensTheRequestedDeviceByExactName) {
  struct Case {
    const char* requested;
    std::optional<std::string> device;
    std::string first;
  };
  const Case cases[] = {
      {"default", "cam-b", "running"},
      {"Default", std::nullopt, "lost camera-not-found"},  // a unique ID, not the default
      {"cam-a", "cam-a", "running"},
      {"cam-c", std::nullopt, "lost camera-not-found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    Recorder r;
    auto source = system.makeSource(c.requested);
    source->start(r.handler());
    scheduler.runFor(100 * kMs);
    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(r.events.front(), c.first);
    EXPECT_EQ(source->device() ? std::optional(source->device()->uniqueID) : std::nullopt, c.device);
    if (c.device) {
      EXPECT_GE(r.count(c.device == "cam-a" ? "frame 1920x1080" : "frame 640x480"), 1u);
    }
    source->stop();
  }
  // No default device at all.
  system.setDefaultDeviceID(std::nullopt);
  Recorder r;
  auto source = system.makeSource("default");
  source->start(r.handler());
  scheduler.runFor(100 * kMs);
  EXPECT_EQ(r.events, (std::vector<std::string>{"lost camera-not-found"}));
  source->stop();
}

TEST_F(SimCameraTest, UnplugReplugAndSessionError) {
  Recorder r;
  auto source = system.makeSource("cam-a");
  source->start(r.handler());
  scheduler.runFor(100 * kMs);
  const size_t framesBefore = r.count("frame 1920x1080");
  EXPECT_EQ(framesBefore, 3u);

  system.unplug("cam-b");  // another camera: nothing
  scheduler.runFor(100 * kMs);
  EXPECT_EQ(r.count("lost camera-disconnected"), 0u);

  system.unplug("cam-a");
  scheduler.runFor(1000 * kMs);
  EXPECT_EQ(r.events.back(), "lost camera-disconnected");
  const size_t afterLoss = r.events.size();

  // Back, at another size: frames again, no event of its own.
  system.plug(SimCameraDevice{{"cam-a", "Camera A", "external"}, 1280, 720, 33 * kMs});
  scheduler.runFor(100 * kMs);
  ASSERT_GT(r.events.size(), afterLoss);
  EXPECT_EQ(r.events[afterLoss], "frame 1280x720");

  system.sessionError("cam-a");
  scheduler.runFor(10 * kMs);
  EXPECT_EQ(r.events.back(), "lost camera-error");
  const uint64_t lostAt = r.times.back();
  scheduler.runFor(1100 * kMs);
  EXPECT_EQ(r.events.back(), "frame 1280x720");
  // The first frame after the error comes a second later.
  size_t i = r.events.size();
  while (r.events[i - 1] != "lost camera-error") --i;
  EXPECT_GE(r.times[i] - lostAt, 1'000 * static_cast<uint64_t>(kMs));
  source->stop();
}

TEST_F(SimCameraTest, NothingAfterStopAndASecondStopReturns) {
  Recorder r;
  auto source = system.makeSource("cam-a");
  source->start(r.handler());
  scheduler.runFor(50 * kMs);
  source->stop();
  const auto seen = r.events;
  system.unplug("cam-a");
  system.sessionError("cam-a");
  scheduler.runFor(3000 * kMs);
  EXPECT_EQ(r.events, seen);
  source->stop();
  EXPECT_EQ(scheduler.pending(), 0u) << "a stopped source leaves no timer behind";

  // Stopped before it opened: nothing at all.
  Recorder early;
  auto s2 = system.makeSource("cam-b");
  s2->start(early.handler());
  s2->stop();
  scheduler.runFor(500 * kMs);
  EXPECT_TRUE(early.events.empty());
}

TEST_F(SimCameraTest, AuthorizationAndAccess) {
  EXPECT_EQ(system.authorization(), CameraAuthorization::granted);
  system.setAuthorization(CameraAuthorization::notDetermined);
  EXPECT_EQ(rawValue(system.authorization()), "not-determined");
  system.setAccessAnswer(false);
  std::optional<bool> answer;
  system.requestAccess([&](bool granted) { answer = granted; });
  scheduler.runReady();
  EXPECT_EQ(answer, false);
  EXPECT_EQ(system.accessRequests(), 1);
  EXPECT_EQ(rawValue(CameraAuthorization::restricted), "restricted");
  EXPECT_EQ(rawValue(CameraAuthorization::denied), "denied");
}

TEST_F(SimCameraTest, AnAttachFailureAndASilentCamera) {
  system.setDevices({SimCameraDevice{{"broken", "Broken", "other"}, 1280, 720, 33 * kMs, true, true},
                     SimCameraDevice{{"silent", "Silent", "other"}, 1280, 720, 33 * kMs, false, false}});
  Recorder broken, silent;
  auto b = system.makeSource("broken");
  auto s = system.makeSource("silent");
  b->start(broken.handler());
  s->start(silent.handler());
  scheduler.runFor(2000 * kMs);
  EXPECT_EQ(broken.events, (std::vector<std::string>{"lost camera-error"}));
  EXPECT_EQ(b->device()->name, "Broken");
  EXPECT_EQ(silent.events, (std::vector<std::string>{"running"}));
  b->stop();
  s->stop();
}

}  // namespace
}  // namespace platform::camera
