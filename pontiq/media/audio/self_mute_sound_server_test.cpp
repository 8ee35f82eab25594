// The self-mute on a private PulseAudio server: the microphone, the tap of the unspared players,
// the marker's bytes, and the restore; `pactl` reads the server's state independently.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/audio/pulse_audio_hal.h"
#include "platform/audio/testing/pulse_daemon.h"
#include "pontiq/media/audio/self_mute.h"
#include "pontiq/media/audio/system_audio_hardware.h"

namespace pontiq::media {
namespace {

namespace fs = std::filesystem;
using platform::audio::testing::PulseDaemon;

template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string sourceMute(const PulseDaemon& daemon) {
  return daemon.run({"pactl", "get-source-mute", PulseDaemon::kMicrophone}).value_or("?");
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SelfMuteSoundServer, MuteSilencesTheMicrophoneAndTheUnsparedPlayerAndRestoreGivesAllBack) {
  if (!PulseDaemon::available()) GTEST_SKIP() << "no pulseaudio program on this machine";
  std::string why;
  auto daemon = PulseDaemon::start(&why);
  ASSERT_TRUE(daemon) << why;
  const std::string tone = daemon->writeToneWav("tone.wav", 440, 60, 0.2);
  const pid_t spared = daemon->spawn({"paplay", "-d", PulseDaemon::kOutputSink, tone});
  const pid_t unspared = daemon->spawn({"paplay", "-d", PulseDaemon::kOutputSink, tone});
  ASSERT_TRUE(eventually([&] { return daemon->playerSinks().size() == 2; }));

  platform::audio::PulseAudioHal::Options options;
  options.server = daemon->server();
  std::vector<std::string> logs;
  std::mutex logMu;
  auto hardware = std::make_shared<SystemAudioHardware>(std::make_shared<platform::audio::PulseAudioHal>(options),
                                                        [&](std::string_view l) {
                                                          std::lock_guard g(logMu);
                                                          logs.emplace_back(l);
                                                        });
  ASSERT_TRUE(eventually([&] { return hardware->defaultInputDevice().has_value(); }));
  ASSERT_EQ(hardware->inputMuteElements(*hardware->defaultInputDevice()), std::vector<uint32_t>{0});
  // The players are known as processes before the tap spares one: a trial tap logs nothing.
  ASSERT_TRUE(eventually([&] {
    {
      std::lock_guard g(logMu);
      logs.clear();
    }
    const auto trial = hardware->createMutedGlobalTap({spared});
    if (!trial) return false;
    hardware->destroyTap(*trial);
    std::lock_guard g(logMu);
    return logs.empty();
  }));

  const std::string marker = (fs::path(daemon->directory()) / "state" / "marker.json").string();
  const tal::base::ManualClock clock(0, 1740819900LL * 1'000'000'000LL);
  const auto selfMute = SelfMute::make(
      marker, hardware, [](std::string_view) {}, clock);
  const auto status = selfMute->mute({spared});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (AudioMuteStatus{true, true, true}));
  EXPECT_EQ(sourceMute(*daemon), "Mute: yes\n");
  ASSERT_TRUE(eventually([&] {
    const auto sinks = daemon->playerSinks();
    return sinks.contains(unspared) && sinks.at(unspared).rfind("lab.talvane.pontiq.self-mute.", 0) == 0;
  }));
  EXPECT_EQ(daemon->playerSinks().at(spared), PulseDaemon::kOutputSink);
  EXPECT_EQ(read(marker),
            R"({"devices":[{"elements":[{"element":0,"mute":false,"volume":null}],"uid":"tal_test_mic"}],)"
            R"("speaker_tap":true,"version":2,"written_at":"2025-03-01T09:05:00Z"})");

  EXPECT_EQ(selfMute->restore(), (AudioMuteStatus{false, false, false}));
  EXPECT_EQ(sourceMute(*daemon), "Mute: no\n");
  EXPECT_TRUE(eventually([&] {
    const auto sinks = daemon->playerSinks();
    return sinks.contains(unspared) && sinks.at(unspared) == PulseDaemon::kOutputSink;
  }));
  EXPECT_FALSE(fs::exists(marker));
  daemon->stop(spared);
  daemon->stop(unspared);
}

TEST(SelfMuteSoundServer, InputVolumeIsTheChannelAverageAndSetsEveryChannel) {
  if (!PulseDaemon::available()) GTEST_SKIP() << "no pulseaudio program on this machine";
  std::string why;
  auto daemon = PulseDaemon::start(&why);
  ASSERT_TRUE(daemon) << why;
  ASSERT_TRUE(daemon->run({"pactl", "load-module", "module-null-source", "source_name=tal_stereo", "channels=2"}));
  ASSERT_TRUE(daemon->run({"pactl", "set-source-volume", "tal_stereo", "40%", "60%"}));
  platform::audio::PulseAudioHal::Options options;
  options.server = daemon->server();
  SystemAudioHardware hardware(std::make_shared<platform::audio::PulseAudioHal>(options), [](std::string_view) {});
  std::optional<AudioDeviceID> mic;
  ASSERT_TRUE(eventually([&] { return (mic = hardware.device("tal_stereo")).has_value(); }));
  EXPECT_EQ(hardware.inputVolumeElements(*mic), std::vector<uint32_t>{0});
  ASSERT_TRUE(eventually([&] { return std::abs(hardware.inputVolume(*mic, 0).value_or(0) - 0.5f) < 0.01f; }))
      << hardware.inputVolume(*mic, 0).value_or(-1) << " "
      << daemon->run({"pactl", "get-source-volume", "tal_stereo"}).value_or("");
  ASSERT_TRUE(hardware.setInputVolume(0.25f, *mic, 0));
  EXPECT_NEAR(*hardware.inputVolume(*mic, 0), 0.25f, 0.001f);
  const auto text = daemon->run({"pactl", "get-source-volume", "tal_stereo"}).value_or("");
  EXPECT_EQ(text.find("40%"), std::string::npos) << text;
  EXPECT_NE(text.find("25%"), std::string::npos) << text;
  // A monitor is never the default input.
  ASSERT_TRUE(daemon->run({"pactl", "set-default-source", std::string(PulseDaemon::kOutputSink) + ".monitor"}));
  EXPECT_TRUE(eventually([&] { return !hardware.defaultInputDevice().has_value(); }));
}

// A person switches the microphone by hand and the mute comes the moment pactl returns: the marker
// records the switch as the server holds it then, and the restore gives that back. The server's
// change event may still be on its way, so fifty quick trials per direction let a stale read show.
TEST(SelfMuteSoundServer, AHandSwitchJustBeforeTheMuteIsWhatTheMarkerRecordsAndTheRestoreGivesBack) {
  if (!PulseDaemon::available()) GTEST_SKIP() << "no pulseaudio program on this machine";
  std::string why;
  auto daemon = PulseDaemon::start(&why);
  ASSERT_TRUE(daemon) << why;
  platform::audio::PulseAudioHal::Options options;
  options.server = daemon->server();
  auto hardware = std::make_shared<SystemAudioHardware>(std::make_shared<platform::audio::PulseAudioHal>(options),
                                                        [](std::string_view) {});
  ASSERT_TRUE(eventually([&] { return hardware->defaultInputDevice().has_value(); }));
  const std::string marker = (fs::path(daemon->directory()) / "state" / "marker.json").string();
  const tal::base::ManualClock clock(0, 1740819900LL * 1'000'000'000LL);
  const auto selfMute = SelfMute::make(
      marker, hardware, [](std::string_view) {}, clock);

  struct Case {
    const char* before;  // the switch as it was
    const char* hand;    // the person's change just before the mute
    const char* recorded;
    const char* afterRestore;
  };
  const Case kCases[] = {
      {"0", "1", R"("element":0,"mute":true)", "Mute: yes\n"},
      {"1", "0", R"("element":0,"mute":false)", "Mute: no\n"},
  };
  for (const auto& c : kCases) {
    for (int trial = 0; trial < 50; ++trial) {
      SCOPED_TRACE(::testing::Message() << "switch " << c.before << " -> " << c.hand << ", trial " << trial);
      ASSERT_TRUE(daemon->run({"pactl", "set-source-mute", PulseDaemon::kMicrophone, c.before}));
      ASSERT_TRUE(daemon->run({"pactl", "set-source-mute", PulseDaemon::kMicrophone, c.hand}));
      ASSERT_TRUE(selfMute->mute({}));
      const std::string text = read(marker);
      EXPECT_NE(text.find(c.recorded), std::string::npos) << text;
      selfMute->restore();
      ASSERT_EQ(sourceMute(*daemon), c.afterRestore);
    }
  }
}

// The same for the level: a volume set by hand reads back at once.
TEST(SelfMuteSoundServer, AVolumeSetByHandReadsBackAtOnce) {
  if (!PulseDaemon::available()) GTEST_SKIP() << "no pulseaudio program on this machine";
  std::string why;
  auto daemon = PulseDaemon::start(&why);
  ASSERT_TRUE(daemon) << why;
  platform::audio::PulseAudioHal::Options options;
  options.server = daemon->server();
  SystemAudioHardware hardware(std::make_shared<platform::audio::PulseAudioHal>(options), [](std::string_view) {});
  std::optional<AudioDeviceID> mic;
  ASSERT_TRUE(eventually([&] { return (mic = hardware.device(PulseDaemon::kMicrophone)).has_value(); }));
  for (int trial = 0; trial < 50; ++trial) {
    const int percent = trial % 2 == 0 ? 30 : 70;
    ASSERT_TRUE(
        daemon->run({"pactl", "set-source-volume", PulseDaemon::kMicrophone, std::to_string(percent) + "%"}));
    EXPECT_NEAR(hardware.inputVolume(*mic, 0).value_or(-1), percent / 100.0f, 0.01f) << "trial " << trial;
  }
}

}  // namespace
}  // namespace pontiq::media
