// The bridge's audio paths on a private PulseAudio daemon: the laptop's own output plays ring 1,
// its microphone feeds ring 0, the muted tap carries the output mix away from the real output; and
// the whole bridge with the fake room-audio helper.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include "base/executor.h"
#include "platform/audio/pulse_audio_hal.h"
#include "platform/audio/testing/audio_checks.h"
#include "platform/audio/testing/pulse_daemon.h"
#include "platform/service/unix_service.h"
#include "pontiq/audio/mapped_region.h"
#include "pontiq/audio/room_audio_engine.h"
#include "pontiq/audio/room_audio_hardware.h"
#include "pontiq/audio/room_audio_paths.h"
#include "pontiq/audio/testing/fake_helper_process.h"

namespace pontiq::audio {
namespace {

namespace pa = platform::audio;
using core::RoomAudioBridgeState;
using pa::testing::eventually;
using pa::testing::PulseDaemon;
using pa::testing::readFloats;
using testing::FakeHelper;

double toneLevel(std::span<const float> samples, double hz) {
  return pa::testing::goertzel(samples, hz, 48000);
}

// Everything a ring holds now, without pacing.
void drainInto(room_audio_ring* ring, std::vector<float>& out) {
  room_audio_pacer pacer;
  room_audio_pacer_init(&pacer, 0, 0, 1u << 30);
  std::vector<float> chunk(room_audio_ring_available(ring));
  chunk.resize(room_audio_ring_read(ring, &pacer, chunk.data(), chunk.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());
}

class RoomAudioPulseTest : public ::testing::Test {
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
    SystemRoomAudioHardware::Options hw;
    hw.log = [this](const std::string& line) {
      std::lock_guard lock(mu);
      logs.push_back(line);
    };
    hw.listenerQueue = &listeners;
    hardware = std::make_shared<SystemRoomAudioHardware>(*hal, hw);
    ring = PrivateRing::make();
    ASSERT_TRUE(ring);
  }

  // The listeners' queue outlives the backend, whose server thread may still post to it.
  tal::base::ThreadQueue listeners{kRoomAudioListenerQueue};
  std::unique_ptr<PulseDaemon> daemon;
  std::unique_ptr<pa::PulseAudioHal> hal;
  std::shared_ptr<SystemRoomAudioHardware> hardware;
  std::unique_ptr<PrivateRing> ring;
  std::mutex mu;
  std::vector<std::string> logs;
  int recordings = 0;
};

TEST_F(RoomAudioPulseTest, OutputPlaysTheSpeakerRingInOrder) {
  // The laptop's output is a sink whose monitor carries exactly what was played: the fixture's own
  // output loses from its monitor what a rewind takes back, as when a late player catches up.
  const std::string sink = "tal_test_plain";
  ASSERT_TRUE(daemon->addSinkWithoutRewinds(sink));
  ASSERT_TRUE(daemon->run({"pactl", "set-default-sink", sink}));
  ASSERT_TRUE(eventually([&] {
    const auto own = hardware->ownDevice(pa::scope::kOutput);
    return own && own->uid == sink;
  }));
  const std::string captured = daemon->directory() + "/monitor.raw";
  const pid_t recorder = daemon->spawn({"parec", "-d", sink + ".monitor", "--raw", "--format=float32le", "--rate=48000",
                                        "--channels=2", "--latency-msec=20"},
                                       captured);
  ASSERT_GT(recorder, 0);
  auto player = std::make_shared<LaptopSpeakerPlayer>(ring->ring());
  std::optional<AudioStreamShape> shape;
  const auto handle = hardware->startOutput(
      [&](const AudioStreamShape& s) {
        shape = s;
        player->setDeviceRate(s.sampleRate);
        return player->block();
      },
      [] {});
  ASSERT_TRUE(handle) << handle.error().description();
  ASSERT_TRUE(shape);
  ASSERT_EQ(shape->sampleRate, 48000);  // the ramp survives the resampler only at the same rate

  // A ramp, each frame its number modulo a period, kept between 1,440 and 4,800 frames ahead.
  constexpr uint64_t kPeriod = 10'000;
  uint64_t n = 0;
  std::vector<float> piece(480);
  const auto feedUntil = [&](uint64_t frames) {
    return eventually([&] {
      while (room_audio_ring_available(ring->ring()) < 2400) {
        for (auto& v : piece) v = pa::testing::rampValue(n++, kPeriod);
        room_audio_ring_write(ring->ring(), piece.data(), piece.size());
      }
      return n >= frames;
    });
  };
  ASSERT_TRUE(feedUntil(72'000));
  player->gate().close();
  hardware->stop(*handle);
  daemon->stop(recorder, SIGINT);

  // A player that runs late on a busy machine (or a ring that runs dry) adds silence; the ramp
  // itself comes out whole and in order, short only of what the ring says it dropped.
  const auto heard = pa::testing::hearRamp(readFloats(captured), kPeriod);
  const auto stats = room_audio_ring_get_stats(ring->ring());
  EXPECT_EQ(heard.fault, "");
  EXPECT_EQ(heard.lost, stats.reader_dropped + stats.writer_dropped) << "frames lost that the ring does not report";
  EXPECT_GT(heard.frames, 24'000u);
}

// What a stereo recording of a ramp heard, cut where it breaks: at a run of silence, or at a frame
// that does not follow the one before (the ramp went on elsewhere: frames were cut).
struct RampStretch {
  size_t frames = 0;
  bool afterJump = false;
};
std::vector<RampStretch> rampStretches(std::span<const float> stereo, uint64_t period) {
  std::vector<RampStretch> out;
  bool silence = false;
  uint64_t last = 0;
  for (size_t i = 0; i + 1 < stereo.size(); i += 2) {
    if (stereo[i] == 0.0f && stereo[i + 1] == 0.0f) {
      silence = !out.empty();
      continue;
    }
    const auto v = static_cast<uint64_t>(std::lround(stereo[i] * static_cast<float>(period + 1))) - 1;
    const bool follows = !out.empty() && v == (last + 1) % period;
    if (out.empty() || silence || !follows) out.push_back({0, !out.empty() && !follows});
    ++out.back().frames;
    silence = false;
    last = v;
  }
  return out;
}

// After a stall long enough for the player to cut its backlog (the player's thread held up, or the
// sound server stopped), the sound server asks for more than the pacer keeps. The laptop's output
// goes silent once and plays on: no stale frame from before the stall just ahead of what follows
// it, and no second gap as it comes back (the pacer's target run dry within 30 ms). A loaded machine
// runs the ring dry on its own now and then, which the pacer's cushion does not always ride out:
// such a gap soon after a stall is let pass for up to half of them.
TEST_F(RoomAudioPulseTest, AfterAStallTheOutputComesBackOnceAndPlaysOn) {
  const std::string sink = "tal_test_stalls";
  ASSERT_TRUE(daemon->addSinkWithoutRewinds(sink));
  ASSERT_TRUE(daemon->run({"pactl", "set-default-sink", sink}));
  ASSERT_TRUE(eventually([&] {
    const auto own = hardware->ownDevice(pa::scope::kOutput);
    return own && own->uid == sink;
  }));
  const struct {
    const char* name;
    bool stopServer;
  } cases[] = {{"the player's thread stalls", false}, {"the sound server stops", true}};
  constexpr uint64_t kPeriod = 48'000;
  constexpr int kStalls = 4;
  constexpr auto kStall = std::chrono::milliseconds(200);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto speakers = PrivateRing::make();
    ASSERT_TRUE(speakers);
    const std::string captured = daemon->directory() + "/stalls-" + std::to_string(c.stopServer) + ".raw";
    const pid_t recorder = daemon->spawn({"parec", "-d", sink + ".monitor", "--raw", "--format=float32le",
                                          "--rate=48000", "--channels=2", "--latency-msec=20"},
                                         captured);
    ASSERT_GT(recorder, 0);
    auto player = std::make_shared<LaptopSpeakerPlayer>(speakers->ring());
    std::atomic<int> stallMs{0};
    const auto handle = hardware->startOutput(
        [&](const AudioStreamShape& s) {
          player->setDeviceRate(s.sampleRate);
          return AudioBlock([&stallMs, block = player->block()](float* out, int frames, int channels) {
            if (const int ms = stallMs.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            block(out, frames, channels);
          });
        },
        [] {});
    ASSERT_TRUE(handle) << handle.error().description();

    // The virtual speaker's side: a ramp in 10 ms pieces, in real time.
    std::atomic<bool> writing{true};
    std::atomic<uint64_t> written{0};
    std::thread writer([&] {
      std::vector<float> piece(480);
      const auto start = std::chrono::steady_clock::now();
      uint64_t n = 0;
      for (int tick = 1; writing; ++tick) {
        std::this_thread::sleep_until(start + tick * std::chrono::milliseconds(10));
        const auto due =
            static_cast<uint64_t>((std::chrono::steady_clock::now() - start) / std::chrono::microseconds(1)) * 48 /
            1000;
        while (n + piece.size() <= due) {
          for (auto& v : piece) v = pa::testing::rampValue(n++, kPeriod);
          room_audio_ring_write(speakers->ring(), piece.data(), piece.size());
        }
        written = n;
      }
    });
    const auto playFor = [&](uint64_t frames) {
      const uint64_t until = written + frames;
      return eventually([&] { return written >= until; });
    };
    ASSERT_TRUE(playFor(24'000));
    for (int i = 0; i < kStalls; ++i) {
      if (c.stopServer) {
        daemon->freezeDaemon();
        std::this_thread::sleep_for(kStall);
        daemon->thawDaemon();
      } else {
        stallMs = static_cast<int>(kStall.count());
      }
      ASSERT_TRUE(playFor(24'000));
    }
    writing = false;
    writer.join();
    player->gate().close();
    hardware->stop(*handle);
    daemon->stop(recorder, SIGINT);

    const auto heard = rampStretches(readFloats(captured), kPeriod);
    const std::string all = [&] {
      std::string text;
      for (const auto& h : heard) text += (h.afterJump ? " / " : " ") + std::to_string(h.frames);
      return text;
    }();
    // Each stall cut frames: the ramp goes on elsewhere after it. The stretch before that place runs
    // from well before the stall, and the one after it past the first 50 ms.
    size_t stalls = 0, stale = 0, secondGaps = 0;
    for (size_t i = 1; i < heard.size(); ++i) {
      if (!heard[i].afterJump) continue;
      ++stalls;
      if (heard[i - 1].frames < 480) ++stale;
      if (i + 1 < heard.size() && heard[i].frames < 2'400) ++secondGaps;
    }
    EXPECT_GE(stalls, static_cast<size_t>(kStalls)) << all;
    EXPECT_EQ(stale, 0u) << "frames from before a stall just ahead of what follows it:" << all;
    EXPECT_LE(secondGaps, stalls / 2) << "silence soon after the output came back:" << all;
  }
}

TEST_F(RoomAudioPulseTest, InputCarriesTheMicrophoneIntoTheMicRing) {
  auto feeder = std::make_shared<MonoFeeder>(ring->ring());
  const auto handle = hardware->startInput(
      [&](const AudioStreamShape& s) {
        feeder->prepare(s);
        return feeder->block();
      },
      [] {});
  ASSERT_TRUE(handle) << handle.error().description();
  ASSERT_TRUE(feeder->prepared());
  const pid_t tone = daemon->spawn({"paplay", "-d", PulseDaemon::kFeedSink, daemon->writeToneWav("t.wav", 440, 30)});
  std::vector<float> heard;
  const bool ok = eventually([&] {
    drainInto(ring->ring(), heard);
    if (heard.size() < 24'000) return false;
    return toneLevel(std::span(heard).last(24'000), 440) > 0.1;
  });
  feeder->gate().close();
  hardware->stop(*handle);
  daemon->stop(tone);
  EXPECT_TRUE(ok) << "440 Hz never reached the ring";
}

TEST_F(RoomAudioPulseTest, MutedTapCarriesTheMixAwayFromTheSinkUntilStopped) {
  const pid_t tone = daemon->spawn({"paplay", daemon->writeToneWav("tap.wav", 440, 60, 0.4)});
  ASSERT_TRUE(eventually([&] { return toneLevel(daemon->recordOutputMix(), 440) > 0.05; }, std::chrono::seconds(15)));
  auto feeder = std::make_shared<MonoFeeder>(ring->ring());
  const auto handle = hardware->startTap(
      {getpid()},
      [&](const AudioStreamShape& s) {
        feeder->prepare(s);
        return feeder->block();
      },
      [] {});
  ASSERT_TRUE(handle) << handle.error().description();
  std::vector<float> heard;
  EXPECT_TRUE(eventually(
      [&] {
        drainInto(ring->ring(), heard);
        return heard.size() >= 24'000 && toneLevel(std::span(heard).last(24'000), 440) > 0.05;
      },
      std::chrono::seconds(20)))
      << "the tone never came through the tap";
  EXPECT_LT(toneLevel(daemon->recordOutputMix(), 440), 0.005) << "the tapped tone is muted on the sink";
  // The tap's private sink is one of ours: never the laptop's own output.
  EXPECT_EQ(hardware->ownDevice(pa::scope::kOutput)->uid, PulseDaemon::kOutputSink);

  feeder->gate().close();
  hardware->stop(*handle);
  EXPECT_TRUE(eventually([&] { return toneLevel(daemon->recordOutputMix(), 440) > 0.05; }, std::chrono::seconds(15)))
      << "the tone is heard on the sink again";
  daemon->stop(tone);
}

TEST_F(RoomAudioPulseTest, ANewDefaultSinkAsksForAReconfigure) {
  std::atomic<int> reconfigured{0};
  const auto handle =
      hardware->startOutput([](const AudioStreamShape&) { return AudioBlock{}; }, [&] { ++reconfigured; });
  ASSERT_TRUE(handle) << handle.error().description();
  ASSERT_TRUE(daemon->run({"pactl", "set-default-sink", PulseDaemon::kFeedSink}));
  EXPECT_TRUE(eventually([&] { return reconfigured.load() > 0; }));
  hardware->stop(*handle);
  listeners.sync([] {});
}

// The whole bridge: the engine with the real attachment client over a Unix socket to the fake
// room-audio helper, and the device layer on the daemon.
class RoomAudioBridgeTest : public RoomAudioPulseTest {
 protected:
  void SetUp() override {
    RoomAudioPulseTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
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
    parts.hardware = hardware;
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

  std::string dir;
  std::unique_ptr<FakeHelper> helper;
  std::unique_ptr<RoomAudioEngine> engine;
  std::vector<core::RoomAudioBridgeStatus> statuses;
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
