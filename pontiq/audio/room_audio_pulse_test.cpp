// The bridge's audio paths on a private PulseAudio daemon: the laptop's own output plays ring 1,
// its microphone feeds ring 0, the muted tap carries the output mix away from the real output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <thread>

#include "base/executor.h"
#include "platform/audio/pulse_audio_hal.h"
#include "platform/audio/testing/pulse_daemon.h"
#include "pontiq/audio/mapped_region.h"
#include "pontiq/audio/room_audio_hardware.h"
#include "pontiq/audio/room_audio_paths.h"

namespace pontiq::audio {
namespace {

namespace pa = platform::audio;
using pa::testing::PulseDaemon;
using SteadyClock = std::chrono::steady_clock;

// Polls `pred` until it holds or the limit passes; the daemon and its clients run on their own time.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = SteadyClock::now() + limit;
  while (!pred()) {
    if (SteadyClock::now() > deadline) return false;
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
    hardware = std::make_unique<SystemRoomAudioHardware>(*hal, hw);
    ring = PrivateRing::make();
    ASSERT_TRUE(ring);
  }

  // Half a second of the output sink's mix as pactl's tools hear it (mono).
  std::vector<float> recordOutputMix() {
    const std::string path = daemon->directory() + "/mix" + std::to_string(++recordings) + ".raw";
    const pid_t recorder = daemon->spawn({"parec", "-d", std::string(PulseDaemon::kOutputSink) + ".monitor", "--raw",
                                          "--format=float32le", "--rate=48000", "--channels=1", "--latency-msec=20"},
                                         path);
    EXPECT_TRUE(eventually([&] {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0 && st.st_size >= 4 * 48'000;
    }));
    daemon->stop(recorder, SIGINT);
    auto all = readFloats(path);
    if (all.size() > 24'000) all.erase(all.begin(), all.end() - 24'000);
    return all;
  }

  // The listeners' queue outlives the backend, whose server thread may still post to it.
  tal::base::ThreadQueue listeners{kRoomAudioListenerQueue};
  std::unique_ptr<PulseDaemon> daemon;
  std::unique_ptr<pa::PulseAudioHal> hal;
  std::unique_ptr<SystemRoomAudioHardware> hardware;
  std::unique_ptr<PrivateRing> ring;
  std::mutex mu;
  std::vector<std::string> logs;
  int recordings = 0;
};

TEST_F(RoomAudioPulseTest, OutputPlaysTheSpeakerRingInOrder) {
  const std::string captured = daemon->directory() + "/monitor.raw";
  const pid_t recorder = daemon->spawn({"parec", "-d", std::string(PulseDaemon::kOutputSink) + ".monitor", "--raw",
                                        "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20"},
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
        for (auto& v : piece) v = static_cast<float>(1 + n++ % kPeriod) / static_cast<float>(kPeriod + 1);
        room_audio_ring_write(ring->ring(), piece.data(), piece.size());
      }
      return n >= frames;
    });
  };
  ASSERT_TRUE(feedUntil(72'000));
  player->gate().close();
  hardware->stop(*handle);
  daemon->stop(recorder, SIGINT);

  const auto samples = readFloats(captured);
  size_t heard = 0;
  std::optional<uint64_t> last;
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    if (samples[i] == 0.0f) continue;  // silence before priming or in an underrun
    ASSERT_EQ(samples[i], samples[i + 1]) << "every channel carries the mono sample";
    const auto v = static_cast<uint64_t>(std::lround(samples[i] * (kPeriod + 1))) - 1;
    if (last) {
      ASSERT_EQ(v, (*last + 1) % kPeriod) << "at frame " << i / 2;
    }
    last = v;
    ++heard;
  }
  EXPECT_GT(heard, 24'000u);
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
  ASSERT_TRUE(eventually([&] { return toneLevel(recordOutputMix(), 440) > 0.05; }, std::chrono::seconds(15)));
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
  EXPECT_LT(toneLevel(recordOutputMix(), 440), 0.005) << "the tapped tone is muted on the sink";
  // The tap's private sink is one of ours: never the laptop's own output.
  EXPECT_EQ(hardware->ownDevice(pa::scope::kOutput)->uid, PulseDaemon::kOutputSink);

  feeder->gate().close();
  hardware->stop(*handle);
  EXPECT_TRUE(eventually([&] { return toneLevel(recordOutputMix(), 440) > 0.05; }, std::chrono::seconds(15)))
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

}  // namespace
}  // namespace pontiq::audio
