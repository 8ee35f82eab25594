// The recorder on a private PulseAudio server: a tone played into the feed sink reaches the test
// microphone and becomes a narration.m4a that ffprobe reads back.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/audio/pulse_audio_hal.h"
#include "platform/audio/pulse_microphone.h"
#include "platform/audio/testing/pulse_daemon.h"
#include "platform/media/ffmpeg_movie_file_writer.h"
#include "platform/media/testing/movie_probe.h"
#include "screen/capture/test_dir.h"
#include "screen/narration/narration_recorder.h"

namespace tal::screen {
namespace {

using platform::audio::testing::PulseDaemon;

uint64_t hostNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

TEST(NarrationPulse, ToneThroughTheServerBecomesAnM4A) {
  if (!PulseDaemon::available() && std::getenv("CI") == nullptr) GTEST_SKIP() << "pulseaudio is not installed";
  std::string why;
  auto daemon = PulseDaemon::start(&why);
  ASSERT_TRUE(daemon) << "the PulseAudio daemon did not start: " << why;
  platform::audio::PulseAudioHal::Options options;
  options.server = daemon->server();
  platform::audio::PulseAudioHal hal(options);
  ASSERT_TRUE(hal.connected());
  platform::audio::PulseMicrophone mic(hal);

  // Only real inputs are listed: never a sink's monitor.
  const auto devices = mic.devices();
  std::optional<platform::audio::MicrophoneDevice> testMic;
  for (const auto& d : devices) {
    EXPECT_FALSE(d.uniqueID.ends_with(".monitor")) << d.uniqueID;
    if (d.uniqueID == PulseDaemon::kMicrophone) testMic = d;
  }
  ASSERT_TRUE(testMic) << "no " << PulseDaemon::kMicrophone;
  // Asked for by a loosely written name: other case, blanks around it.
  std::string loose = testMic->displayName;
  std::transform(loose.begin(), loose.end(), loose.begin(), [](unsigned char c) { return std::toupper(c); });
  loose = "  " + loose + "\t";

  const pid_t player =
      daemon->spawn({"paplay", "-d", PulseDaemon::kFeedSink, daemon->writeToneWav("tone.wav", 1000, 30, 0.1)});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the tone reach the microphone

  testing::TempDir dir;
  platform::media::FfmpegMovieFileWriterFactory writers;
  std::mutex mu;
  std::vector<double> levels;
  NarrationRecorder recorder(mic, writers, dir.path(), std::nullopt, loose, false, [&](double l) {
    std::lock_guard lock(mu);
    levels.push_back(l);
  });
  const uint64_t before = hostNow();
  auto started = recorder.start();
  ASSERT_TRUE(started.has_value()) << started.error().description();
  auto choice = recorder.choice();
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->name, testMic->displayName);
  EXPECT_EQ(choice->pick.kind, MicrophonePick::Kind::kNamed);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const auto summary = recorder.stop();
  const uint64_t after = hostNow();
  daemon->stop(player);

  ASSERT_TRUE(summary.startHostNs);
  EXPECT_GE(*summary.startHostNs, before);
  EXPECT_LE(*summary.startHostNs, after);
  EXPECT_EQ(summary.error, std::nullopt);
  EXPECT_EQ(summary.deviceName, testMic->displayName);
  // The whole recording arrived: 2.5 s of the span from start to stop, less the stream's start-up.
  EXPECT_GE(summary.samples, 48'000 * 23 / 10);
  EXPECT_LE(summary.samples, static_cast<int64_t>((after - *summary.startHostNs) * 48'000 / 1'000'000'000) + 4'800);

  auto probe = platform::media::testing::probeAudio(recorder.url().string());
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->codecName, "aac");
  EXPECT_EQ(probe->sampleRate, 48000);
  EXPECT_EQ(probe->channels, 1);
  EXPECT_NEAR(static_cast<double>(probe->bitRate), 96000.0, 20000.0);
  EXPECT_NEAR(probe->maxVolumeDb, -20.0, 2.0);
  EXPECT_GE(platform::media::testing::movieFragments(recorder.url().string()).size(), 2u);

  std::lock_guard lock(mu);
  ASSERT_GE(levels.size(), 4u);
  // The reports once the tone is steady.
  for (size_t i = 2; i < levels.size(); ++i) EXPECT_NEAR(levels[i], -20.0, 1.5) << i;
}

// Without a sound server there is no device: the default is missing and nothing is written.
TEST(NarrationPulse, NoServerNoMicrophone) {
  testing::TempDir dir;
  platform::audio::PulseAudioHal::Options options;
  options.server = "unix:" + dir.path() + "/no-server";
  options.startTimeoutNanos = 200'000'000;
  platform::audio::PulseAudioHal hal(options);
  platform::audio::PulseMicrophone mic(hal);
  EXPECT_TRUE(mic.devices().empty());
  EXPECT_FALSE(mic.defaultDevice());
  platform::media::FfmpegMovieFileWriterFactory writers;
  NarrationRecorder recorder(mic, writers, dir.path(), std::nullopt, std::nullopt, false, nullptr);
  const auto started = recorder.start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind, NarrationFailure::Kind::kNoMicrophone);
  EXPECT_FALSE(std::filesystem::exists(recorder.url()));
}

}  // namespace
}  // namespace tal::screen
