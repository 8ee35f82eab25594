// The whole bridge in one process: the engine with the real attachment client over a Unix socket
// to the fake room-audio helper, and the device layer on a private PulseAudio daemon.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include "base/executor.h"
#include "platform/audio/pulse_audio_hal.h"
#include "platform/audio/testing/pulse_daemon.h"
#include "platform/service/unix_service.h"
#include "pontiq/audio/room_audio_engine.h"
#include "pontiq/audio/testing/fake_helper_process.h"

namespace pontiq::audio {
namespace {

namespace pa = platform::audio;
using core::RoomAudioBridgeState;
using pa::testing::PulseDaemon;
using testing::FakeHelper;

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

double toneLevel(std::span<const float> samples, double hz) {
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / 48000.0);
  double s1 = 0, s2 = 0;
  for (const float x : samples) {
    const double s = static_cast<double>(x) + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return std::sqrt(std::max(s1 * s1 + s2 * s2 - k * s1 * s2, 0.0)) / static_cast<double>(samples.size());
}

std::vector<float> readFloats(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<float> out;
  float v;
  while (f.read(reinterpret_cast<char*>(&v), sizeof v)) out.push_back(v);
  return out;
}

class RoomAudioBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseDaemon::available() && std::getenv("CI") == nullptr) GTEST_SKIP() << "pulseaudio is not installed";
    std::string why;
    daemon = PulseDaemon::start(&why);
    ASSERT_TRUE(daemon) << "the PulseAudio daemon did not start: " << why;
    ASSERT_TRUE(daemon->run({"pactl", "set-default-sink", PulseDaemon::kOutputSink}));
    ASSERT_TRUE(daemon->run({"pactl", "set-default-source", PulseDaemon::kMicrophone}));
    pa::PulseAudioHal::Options options;
    options.server = daemon->server();
    hal = std::make_unique<pa::PulseAudioHal>(options);
    ASSERT_TRUE(hal->connected());

    char pattern[] = "/tmp/tal-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    const std::string exe = testing::helperPath();
    struct stat st {};
    ASSERT_EQ(stat(exe.c_str(), &st), 0);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) chmod(exe.c_str(), st.st_mode & ~(S_IWGRP | S_IWOTH));
    const platform::service::PeerPolicy policy{getuid(), exe, st.st_uid};

    auto log = [this](const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back(line);
    };
    SystemRoomAudioHardware::Options hw;
    hw.log = log;
    hw.listenerQueue = &listeners;
    RoomAudioClient::Environment env;
    env.requirement = [] { return std::optional<std::string>(testing::kRequirement); };
    auto connector = std::make_shared<platform::service::UnixServiceConnector>(
        platform::service::UnixServiceConnector::Options{dir, policy});
    env.connect = [connector](tal::base::SerialQueue& q) {
      return connector->connect(RoomAudioClient::kServiceName, q);
    };
    env.scheduler = std::make_shared<DispatchScheduler>();
    env.random = [] { return 0.0; };
    env.now = [] { return room_audio_now_ns(); };
    RoomAudioEngine::Parts parts;
    parts.hardware = std::make_shared<SystemRoomAudioHardware>(*hal, hw);
    parts.attacher = std::make_shared<RoomAudioClient>(std::move(env), log);
    parts.scheduler = std::make_shared<DispatchScheduler>();
    parts.now = [] { return room_audio_now_ns(); };
    parts.ownPid = getpid();
    parts.send = [](const int16_t*, int) { return SpeakerSendResult::failed; };
    parts.log = log;
    parts.onStatus = [this](const core::RoomAudioBridgeStatus& s) {
      std::lock_guard lock(mu);
      statuses.push_back(s);
    };
    engine = std::make_unique<RoomAudioEngine>(std::move(parts));
  }
  void TearDown() override {
    if (engine) engine->shutdown();
    engine.reset();
    helper.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  std::string micFile() const { return dir + "/mic.f32"; }
  void startHelper() {
    helper = std::make_unique<FakeHelper>(dir + "/" + std::string(RoomAudioClient::kServiceName), "ok", micFile());
    ASSERT_TRUE(helper->started());
  }
  bool stateIs(RoomAudioBridgeState state, bool mic, bool speaker) {
    return eventually([&] {
      std::lock_guard lock(mu);
      return !statuses.empty() && statuses.back().state == state && statuses.back().micInUse == mic &&
             statuses.back().speakerInUse == speaker;
    });
  }
  std::vector<std::string> shortList(const std::string& what) {
    const auto out = daemon->run({"pactl", "list", "short", what});
    return out ? pa::testing::firstColumn(*out) : std::vector<std::string>{};
  }
  bool mapped() const {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find(helper->name()) != std::string::npos) return true;
    }
    return false;
  }

  // The tone played into the test microphone reaches the helper's ring-0 file.
  bool toneReachesTheHelper() {
    const pid_t tone = daemon->spawn({"paplay", "-d", PulseDaemon::kFeedSink, daemon->writeToneWav("t.wav", 440, 30)});
    const bool ok = eventually([&] {
      helper->command("flush");
      const auto heard = readFloats(micFile());
      return heard.size() >= 24'000 && toneLevel(std::span(heard).last(24'000), 440) > 0.1;
    });
    daemon->stop(tone);
    return ok;
  }

  // The helper's ramp (steps of 1/48000) is heard on the null sink.
  bool rampReachesTheSink() {
    const std::string path = daemon->directory() + "/out" + std::to_string(++recordings) + ".raw";
    const pid_t recorder = daemon->spawn({"parec", "-d", std::string(PulseDaemon::kOutputSink) + ".monitor", "--raw",
                                          "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=20"},
                                         path);
    const bool ok = eventually([&] {
      const auto s = readFloats(path);
      size_t steps = 0;
      for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] != 0 && std::fabs(static_cast<double>(s[i] - s[i - 1]) - 1.0 / 48000) < 1e-5) ++steps;
      }
      return steps >= 24'000;
    });
    daemon->stop(recorder, SIGINT);
    return ok;
  }

  tal::base::ThreadQueue listeners{kRoomAudioListenerQueue};
  std::unique_ptr<PulseDaemon> daemon;
  std::unique_ptr<pa::PulseAudioHal> hal;
  std::string dir;
  std::unique_ptr<FakeHelper> helper;
  std::unique_ptr<RoomAudioEngine> engine;
  std::mutex mu;
  std::vector<std::string> logs;
  std::vector<core::RoomAudioBridgeStatus> statuses;
  int recordings = 0;
};

TEST_F(RoomAudioBridgeTest, LaptopPathsFollowTheHelperAndItsLoss) {
  startHelper();
  const auto playbacks = shortList("sink-inputs");
  engine->update({true, core::RoomAudioRoute::laptop, {}});
  ASSERT_TRUE(stateIs(RoomAudioBridgeState::laptop, false, false));

  EXPECT_EQ(helper->command("io 1 0"), "ok");
  ASSERT_TRUE(stateIs(RoomAudioBridgeState::laptop, true, false));
  EXPECT_TRUE(toneReachesTheHelper());
  EXPECT_EQ(helper->command("io 0 1"), "ok");
  ASSERT_TRUE(stateIs(RoomAudioBridgeState::laptop, false, true));
  EXPECT_TRUE(rampReachesTheSink());
  ASSERT_TRUE(mapped());

  helper->kill();
  ASSERT_TRUE(stateIs(RoomAudioBridgeState::unavailable, false, false));
  EXPECT_FALSE(mapped());
  EXPECT_TRUE(eventually([&] { return shortList("sink-inputs") == playbacks; })) << "the player stopped";

  startHelper();  // attached again after the back-off
  ASSERT_TRUE(stateIs(RoomAudioBridgeState::laptop, false, false));
  EXPECT_EQ(helper->command("io 1 1"), "ok");
  ASSERT_TRUE(stateIs(RoomAudioBridgeState::laptop, true, true));
  EXPECT_TRUE(toneReachesTheHelper());
  EXPECT_TRUE(rampReachesTheSink());
}

}  // namespace
}  // namespace pontiq::audio
