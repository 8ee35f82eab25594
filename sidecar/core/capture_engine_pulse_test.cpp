// The capture engine and the tap health scan on a private PulseAudio daemon: the output mix minus
// the excluded player becomes PCM frames stamped by their sample count, and stop leaves the server
// as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/audio/pulse_audio_hal.h"
#include "platform/audio/testing/audio_checks.h"
#include "platform/audio/testing/pulse_daemon.h"
#include "sidecar/core/capture_engine.h"
#include "sidecar/core/host_clock.h"
#include "sidecar/core/tap_health.h"
#include "sidecar/core/testing/frame_sink.h"

namespace sidecar::core {
namespace {

namespace pa = platform::audio;
using pa::testing::eventually;
using pa::testing::goertzel;
using pa::testing::PulseDaemon;

class CaptureEnginePulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseDaemon::available() && std::getenv("CI") == nullptr) GTEST_SKIP() << "pulseaudio is not installed";
    std::string why;
    daemon = PulseDaemon::start(&why);
    ASSERT_TRUE(daemon) << "the PulseAudio daemon did not start: " << why;
    pa::PulseAudioHal::Options options;
    options.server = daemon->server();
    hal = std::make_unique<pa::PulseAudioHal>(options);
    ASSERT_TRUE(hal->connected());
  }

  pid_t play(double hz) {
    const pid_t pid = daemon->spawn({"paplay", "-d", PulseDaemon::kOutputSink,
                                     daemon->writeToneWav(std::to_string(int(hz)) + ".wav", hz, 60, 0.4)});
    EXPECT_TRUE(eventually([&] {
      const auto object = processObjectFor(*hal, pid);
      return object && readU32(*hal, *object, pa::selector::kProcessIsRunningOutput) == 1u;
    }));
    return pid;
  }

  std::vector<std::string> shortList(const std::string& what) {
    const auto out = daemon->run({"pactl", "list", "short", what});
    EXPECT_TRUE(out) << what;
    return out ? pa::testing::firstColumn(*out) : std::vector<std::string>{};
  }

  std::unique_ptr<PulseDaemon> daemon;
  std::unique_ptr<pa::PulseAudioHal> hal;
};

// The last `n` samples of the PCM frames written so far, as floats.
std::vector<float> lastSamples(const testing::FrameSink& sink, size_t n) {
  std::vector<float> all;
  for (const auto& f : sink.pcmFrames()) {
    for (const int16_t s : f.samples()) all.push_back(static_cast<float>(s) / 32768.0f);
  }
  if (all.size() > n) all.erase(all.begin(), all.end() - static_cast<long>(n));
  return all;
}

TEST_F(CaptureEnginePulseTest, TheMixWithoutTheExcludedPlayerBecomesStampedFrames) {
  const pid_t a = play(440);
  const pid_t b = play(1000);
  const auto modulesBefore = shortList("modules");
  const auto recordingsBefore = shortList("source-outputs");

  testing::FrameSink sink;
  FrameWriter writer(sink.fd());
  std::mutex mu;
  std::vector<std::string> logs;
  CaptureEngine engine(*hal, writer, false, [&](std::string_view line) {
    std::lock_guard lock(mu);
    logs.emplace_back(line);
  });
  const auto started = engine.start({b});
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(engine.aggregateDeviceID());

  // Streams join a tap with a transient; wait for a half second that carries the tone.
  std::vector<float> heard;
  EXPECT_TRUE(eventually(
      [&] {
        heard = lastSamples(sink, 24'000);
        return heard.size() == 24'000 && goertzel(heard, 440, 48000) > 0.05;
      },
      std::chrono::seconds(20)));
  EXPECT_LT(goertzel(heard, 1000, 48000), 0.005);
  EXPECT_GT(engine.ioCallbackCount(), 0u);

  const auto excluded = tapHealthExcludedPids({b});
  EXPECT_EQ(anyOtherProcessOutputRunning(*hal, excluded), true);
  daemon->stop(a);
  EXPECT_TRUE(eventually([&] { return anyOtherProcessOutputRunning(*hal, excluded) == false; }));

  engine.stop();
  EXPECT_FALSE(engine.isRunning());
  const auto frames = sink.pcmFrames();
  ASSERT_GT(frames.size(), 2u);
  // Every stamp is the first one plus the duration of all samples before it.
  uint64_t before = 0;
  for (const auto& f : frames) {
    ASSERT_EQ(f.timestamp(), frames[0].timestamp() + HostClock::nanos(before, 48'000)) << before;
    before += f.samples().size();
  }
  // Stamped on the host clock, near the time of the capture.
  EXPECT_LT(frames[0].timestamp(), HostClock::nowNanos());
  EXPECT_GT(frames[0].timestamp() + 60'000'000'000, HostClock::nowNanos());

  EXPECT_EQ(shortList("modules"), modulesBefore);
  EXPECT_TRUE(eventually([&] { return shortList("source-outputs") == recordingsBefore; }));
  {
    std::lock_guard lock(mu);
    ASSERT_GE(logs.size(), 3u);
    EXPECT_EQ(logs[2], "source rate 48000 Hz from the aggregate, tap states 48000 Hz");
  }
  daemon->stop(b);
}

}  // namespace
}  // namespace sidecar::core
