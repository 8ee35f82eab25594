// The sound-server backend against a private PulseAudio daemon: the model agrees with pactl,
// changes reach listeners, client processes become process objects, device streams carry audio
// both ways, and a lost server comes back.

#include "platform/audio/pulse_audio_hal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <thread>

#include "base/executor.h"
#include "platform/audio/testing/pulse_daemon.h"
#include "sidecar/core/audio_access.h"

namespace platform::audio {
namespace {

using testing::PulseDaemon;
using Clock = std::chrono::steady_clock;

// Polls `pred` until it holds or ten seconds pass; the daemon and its clients run on their own time.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

double goertzel(std::span<const float> samples, double hz, double rate) {
  const double k = 2 * std::cos(2 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0;
  for (const float x : samples) {
    const double s = static_cast<double>(x) + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

std::unique_ptr<PulseDaemon> startDaemon() {
  std::string why;
  auto d = PulseDaemon::start(&why);
  if (!d) ADD_FAILURE() << "the PulseAudio daemon did not start: " << why;
  return d;
}

// Counts the notifications each (object, selector) received.
class Notifications {
 public:
  void listen(AudioHal& hal, tal::base::SerialQueue& queue, ObjectID object, PropertyAddress address) {
    ListenerID id = 0;
    ASSERT_EQ(hal.addPropertyListener(
                  object, address, queue,
                  [this, object](std::span<const PropertyAddress> changed) {
                    std::lock_guard lock(mu_);
                    for (const auto& a : changed) ++counts_[{object, a.selector}];
                  },
                  id),
              0);
  }
  int count(ObjectID object, uint32_t sel) const {
    std::lock_guard lock(mu_);
    const auto it = counts_.find({object, sel});
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<ObjectID, uint32_t>, int> counts_;
};

class PulseAudioHalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseDaemon::available() && std::getenv("CI") == nullptr) {
      GTEST_SKIP() << "pulseaudio is not installed";
    }
    daemon = startDaemon();
    ASSERT_TRUE(daemon);
    PulseAudioHal::Options options;
    options.server = daemon->server();
    hal = std::make_unique<PulseAudioHal>(options);
    ASSERT_TRUE(hal->connected());
  }

  ObjectID deviceWithUID(const std::string& uid) {
    const auto ids = sidecar::core::allDeviceIDs(*hal);
    if (!ids) return 0;
    for (const ObjectID id : *ids) {
      if (sidecar::core::deviceUID(*hal, id) == uid) return id;
    }
    return 0;
  }

  nlohmann::json pactlJson(const std::string& what) {
    const auto out = daemon->run({"pactl", "-f", "json", "list", what});
    EXPECT_TRUE(out) << what;
    return out ? nlohmann::json::parse(*out) : nlohmann::json::array();
  }

  std::vector<std::string> shortList(const std::string& what) {
    const auto out = daemon->run({"pactl", "list", "short", what});
    EXPECT_TRUE(out) << what;
    return out ? testing::firstColumn(*out) : std::vector<std::string>{};
  }

  std::unique_ptr<PulseDaemon> daemon;
  std::unique_ptr<PulseAudioHal> hal;
  tal::base::ThreadQueue queue{"listeners"};
};

TEST_F(PulseAudioHalTest, DevicesAndTheirPropertiesAgreeWithPactl) {
  namespace sc = sidecar::core;
  std::map<std::string, nlohmann::json> expected;  // uid -> pactl's view
  std::vector<std::string> monitors;
  for (const std::string what : {"sinks", "sources"}) {
    for (const auto& d : pactlJson(what)) {
      const std::string name = d.at("name");
      if (d.at("properties").value("device.class", "") == "monitor") {
        monitors.push_back(name);
        continue;
      }
      expected[name] = d;
      expected[name]["scope"] = what == "sinks" ? scope::kOutput : scope::kInput;
    }
  }
  ASSERT_EQ(expected.size(), 3u);  // two null sinks and the microphone
  ASSERT_EQ(monitors.size(), 2u);

  const auto ids = sc::allDeviceIDs(*hal);
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), expected.size());
  for (const ObjectID id : *ids) {
    const auto uid = sc::deviceUID(*hal, id);
    ASSERT_TRUE(uid);
    SCOPED_TRACE(*uid);
    ASSERT_TRUE(expected.contains(*uid)) << "monitors are never devices";
    const auto& d = expected[*uid];
    const uint32_t deviceScope = d["scope"];
    const uint32_t otherScope = deviceScope == scope::kInput ? scope::kOutput : scope::kInput;
    EXPECT_EQ(sc::deviceName(*hal, id), d.at("description").get<std::string>());
    EXPECT_EQ(sc::deviceTransportType(*hal, id), transport::kVirtual);
    const std::string spec = d.at("sample_specification");  // "float32le 2ch 48000Hz"
    const int channels = std::stoi(spec.substr(spec.find(' ') + 1));
    const double rate = std::stod(spec.substr(spec.rfind(' ') + 1));
    EXPECT_EQ(sc::readNominalSampleRate(*hal, id), rate);
    EXPECT_EQ(sc::channelCount(*hal, id, deviceScope), channels);
    EXPECT_EQ(sc::channelCount(*hal, id, otherScope), 0);
    EXPECT_EQ(sc::isRunningSomewhere(*hal, id), d.at("state") == "RUNNING");
    EXPECT_EQ(sc::readU32(*hal, id, selector::kIsAlive), 1u);
    // Null sinks and remapped sources have no ports, so no data source to name.
    EXPECT_EQ(sc::deviceDataSource(*hal, id, deviceScope), std::nullopt);
    const auto streams = sc::readObjectIDList(*hal, id, selector::kStreams, deviceScope, "streams");
    ASSERT_TRUE(streams);
    ASSERT_EQ(streams->size(), 1u);
    StreamDescription format;
    uint32_t size = sizeof format;
    ASSERT_EQ(hal->getPropertyData((*streams)[0], sc::propertyAddress(selector::kVirtualFormat), {}, size, &format), 0);
    EXPECT_EQ(format, StreamDescription::float32(rate, static_cast<uint32_t>(channels)));
    EXPECT_EQ(sc::readObjectIDList(*hal, id, selector::kStreams, otherScope, "streams")->size(), 0u);
  }
  EXPECT_EQ(sc::defaultDeviceID(*hal, selector::kDefaultOutputDevice), deviceWithUID(PulseDaemon::kOutputSink));
  EXPECT_EQ(sc::defaultDeviceID(*hal, selector::kDefaultInputDevice), deviceWithUID(PulseDaemon::kMicrophone));

  // Our own connection makes this process an object.
  const auto self = sc::processObjectFor(*hal, static_cast<int32_t>(::getpid()));
  ASSERT_TRUE(self);
  uint32_t size = 4;
  int32_t pid = 0;
  ASSERT_EQ(hal->getPropertyData(*self, sc::propertyAddress(selector::kProcessPID), {}, size, &pid), 0);
  EXPECT_EQ(pid, ::getpid());
  const auto processes = sc::readObjectIDList(*hal, kSystemObject, selector::kProcessObjectList, scope::kGlobal, "p");
  ASSERT_TRUE(processes);
  EXPECT_NE(std::find(processes->begin(), processes->end(), *self), processes->end());
  EXPECT_EQ(sc::processObjectFor(*hal, 999'999'999), std::nullopt);

  // What nobody asks for answers 'who?'; unknown objects '!obj'.
  std::optional<std::string> text;
  EXPECT_EQ(hal->getPropertyString(*self, sc::propertyAddress(selector::kProcessBundleID), text),
            status::kUnknownProperty);
  uint32_t value = 0;
  size = 4;
  EXPECT_EQ(hal->getPropertyData(ids->front(), sc::propertyAddress(selector::kMute, scope::kOutput), {}, size, &value),
            status::kUnknownProperty);
  EXPECT_EQ(hal->getPropertyData(99'999, sc::propertyAddress(selector::kIsAlive), {}, size, &value),
            status::kBadObject);
  EXPECT_EQ(hal->createProcessTap({}, value), status::kUnsupportedOperation);
}

TEST_F(PulseAudioHalTest, ServerChangesReachListenersAfterTheModelChanged) {
  namespace sc = sidecar::core;
  Notifications seen;
  seen.listen(*hal, queue, kSystemObject, sc::propertyAddress(selector::kDevices));
  seen.listen(*hal, queue, kSystemObject, sc::propertyAddress(selector::kDefaultOutputDevice));
  seen.listen(*hal, queue, kSystemObject, sc::propertyAddress(selector::kDefaultInputDevice));

  const auto module = daemon->run({"pactl", "load-module", "module-null-sink", "sink_name=tal_extra"});
  ASSERT_TRUE(module);
  ASSERT_TRUE(eventually([&] { return seen.count(kSystemObject, selector::kDevices) >= 1; }));
  const ObjectID extra = deviceWithUID("tal_extra");
  ASSERT_NE(extra, 0u);
  // The module that made the sink is announced after the sink itself.
  EXPECT_TRUE(eventually([&] { return sc::deviceTransportType(*hal, extra) == transport::kVirtual; }));
  seen.listen(*hal, queue, extra, sc::propertyAddress(selector::kIsAlive));

  ASSERT_TRUE(daemon->run({"pactl", "set-default-sink", "tal_extra"}));
  ASSERT_TRUE(eventually([&] { return seen.count(kSystemObject, selector::kDefaultOutputDevice) >= 1; }));
  EXPECT_EQ(sc::defaultDeviceID(*hal, selector::kDefaultOutputDevice), extra);

  // A monitor as the default source reads as no default input.
  ASSERT_TRUE(daemon->run({"pactl", "set-default-source", "tal_extra.monitor"}));
  ASSERT_TRUE(eventually([&] { return seen.count(kSystemObject, selector::kDefaultInputDevice) >= 1; }));
  EXPECT_EQ(sc::defaultDeviceID(*hal, selector::kDefaultInputDevice), std::nullopt);
  ASSERT_TRUE(daemon->run({"pactl", "set-default-source", PulseDaemon::kMicrophone}));
  ASSERT_TRUE(eventually([&] { return seen.count(kSystemObject, selector::kDefaultInputDevice) >= 2; }));
  EXPECT_EQ(sc::defaultDeviceID(*hal, selector::kDefaultInputDevice), deviceWithUID(PulseDaemon::kMicrophone));

  const int before = seen.count(kSystemObject, selector::kDevices);
  ASSERT_TRUE(daemon->run({"pactl", "unload-module", module->substr(0, module->find('\n'))}));
  ASSERT_TRUE(eventually([&] { return seen.count(extra, selector::kIsAlive) >= 1; }));
  EXPECT_EQ(sc::readU32(*hal, extra, selector::kIsAlive), 0u);
  ASSERT_TRUE(eventually([&] { return seen.count(kSystemObject, selector::kDevices) > before; }));
  EXPECT_EQ(deviceWithUID("tal_extra"), 0u);
  // The default output fell back to the remaining sink, and a new sink of the same name is a new object.
  ASSERT_TRUE(eventually(
      [&] { return sc::defaultDeviceID(*hal, selector::kDefaultOutputDevice) != std::optional<ObjectID>(extra); }));
  ASSERT_TRUE(daemon->run({"pactl", "load-module", "module-null-sink", "sink_name=tal_extra"}));
  ASSERT_TRUE(eventually([&] { return deviceWithUID("tal_extra") != 0; }));
  EXPECT_NE(deviceWithUID("tal_extra"), extra);
}

TEST_F(PulseAudioHalTest, ClientProcessesShowTheirPlaybackAndRecording) {
  namespace sc = sidecar::core;
  const ObjectID mic = deviceWithUID(PulseDaemon::kMicrophone);
  ASSERT_NE(mic, 0u);
  const std::string tone = daemon->writeToneWav("tone.wav", 440, 30);
  const pid_t player = daemon->spawn({"paplay", tone});
  const pid_t recorder = daemon->spawn({"parec", "-d", PulseDaemon::kMicrophone});
  ASSERT_GT(player, 0);
  ASSERT_GT(recorder, 0);

  auto running = [&](pid_t pid, uint32_t sel) {
    const auto object = sc::processObjectFor(*hal, pid);
    return object && sc::readU32(*hal, *object, sel) == 1u;
  };
  ASSERT_TRUE(eventually([&] { return running(player, selector::kProcessIsRunningOutput); }));
  ASSERT_TRUE(eventually([&] { return running(recorder, selector::kProcessIsRunningInput); }));
  EXPECT_FALSE(running(player, selector::kProcessIsRunningInput));
  EXPECT_FALSE(running(recorder, selector::kProcessIsRunningOutput));
  const ObjectID recorderObject = *sc::processObjectFor(*hal, recorder);
  const auto devices = sc::readObjectIDList(*hal, recorderObject, selector::kProcessDevices, scope::kInput, "pdv#");
  ASSERT_TRUE(devices);
  EXPECT_EQ(*devices, std::vector<ObjectID>{mic});
  uint32_t size = 4;
  int32_t pid = 0;
  ASSERT_EQ(hal->getPropertyData(recorderObject, sc::propertyAddress(selector::kProcessPID), {}, size, &pid), 0);
  EXPECT_EQ(pid, recorder);
  ASSERT_TRUE(eventually([&] { return sc::isRunningSomewhere(*hal, mic); }));

  daemon->stop(player);
  daemon->stop(recorder);
  ASSERT_TRUE(eventually([&] {
    return !sc::processObjectFor(*hal, player) && !sc::processObjectFor(*hal, recorder) &&
           !sc::isRunningSomewhere(*hal, mic);
  }));
  EXPECT_TRUE(sc::processObjectFor(*hal, static_cast<int32_t>(::getpid())));
}

TEST_F(PulseAudioHalTest, PlaybackProcedurePlaysARampInOrder) {
  const ObjectID out = deviceWithUID(PulseDaemon::kOutputSink);
  ASSERT_NE(out, 0u);
  const std::string captured = daemon->directory() + "/monitor.raw";
  const pid_t recorder = daemon->spawn({"parec", "-d", std::string(PulseDaemon::kOutputSink) + ".monitor", "--raw",
                                        "--format=float32le", "--rate=48000", "--channels=2", "--latency-msec=20"},
                                       captured);
  ASSERT_GT(recorder, 0);
  ASSERT_TRUE(eventually([&] { return sidecar::core::processObjectFor(*hal, recorder).has_value(); }));

  // Each frame carries its number, modulo a period, on both channels.
  constexpr uint64_t kPeriod = 10'000;
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> badHostTimes{0};
  IOProcID proc = 0;
  ASSERT_EQ(hal->createIOProcID(
                out,
                [&](const AudioTimeStamp& now, std::span<const AudioBuffer> input, const AudioTimeStamp&,
                    std::span<AudioBuffer> output, const AudioTimeStamp& outputTime) {
                  EXPECT_TRUE(input.empty());
                  ASSERT_EQ(output.size(), 1u);
                  ASSERT_EQ(output[0].numberChannels, 2u);
                  if (outputTime.hostTime < now.hostTime) ++badHostTimes;
                  auto* samples = static_cast<float*>(output[0].data);
                  const size_t frames = output[0].dataByteSize / 8;
                  uint64_t n = written.load();
                  for (size_t f = 0; f < frames; ++f, ++n) {
                    EXPECT_EQ(samples[2 * f], 0.0f) << "a playback buffer starts zeroed";
                    const float v = static_cast<float>(1 + n % kPeriod) / static_cast<float>(kPeriod + 1);
                    samples[2 * f] = samples[2 * f + 1] = v;
                  }
                  written = n;
                },
                proc),
            0);
  ASSERT_EQ(hal->deviceStart(out, proc), 0);
  ASSERT_TRUE(eventually([&] { return written.load() >= 48'000; }));
  ASSERT_EQ(hal->deviceStop(out, proc), 0);
  const uint64_t stoppedAt = written.load();
  EXPECT_EQ(hal->deviceStop(out, proc), 0);
  EXPECT_EQ(written.load(), stoppedAt) << "no call after stop";
  EXPECT_EQ(badHostTimes.load(), 0u);
  EXPECT_TRUE(shortList("sink-inputs").empty()) << "our stream is gone";
  daemon->stop(recorder, SIGINT);

  std::ifstream f(captured, std::ios::binary);
  std::vector<float> samples;
  float v;
  while (f.read(reinterpret_cast<char*>(&v), sizeof v)) samples.push_back(v);
  // The ramp comes back in order; underruns may only add silence between its pieces.
  size_t heard = 0;
  std::optional<float> last;
  for (size_t i = 0; i + 1 < samples.size(); i += 2) {
    if (samples[i] == 0.0f) continue;
    ASSERT_EQ(samples[i], samples[i + 1]);
    const auto n = static_cast<uint64_t>(std::lround(samples[i] * (kPeriod + 1))) - 1;
    if (last) {
      const auto previous = static_cast<uint64_t>(std::lround(*last * (kPeriod + 1))) - 1;
      ASSERT_EQ(n, (previous + 1) % kPeriod) << "at frame " << i / 2;
    }
    last = samples[i];
    ++heard;
  }
  EXPECT_GT(heard, 24'000u);
  EXPECT_EQ(hal->destroyIOProcID(out, proc), 0);
  EXPECT_EQ(hal->destroyIOProcID(out, proc), status::kBadObject);
}

TEST_F(PulseAudioHalTest, RecordingProcedureHearsTheMicrophone) {
  const ObjectID mic = deviceWithUID(PulseDaemon::kMicrophone);
  ASSERT_NE(mic, 0u);
  // The microphone itself reads its feed's monitor through a recording stream of the server's.
  const auto recordingsBefore = shortList("source-outputs");
  std::mutex mu;
  std::vector<float> heard;
  std::atomic<bool> wrongThread{false};
  const auto testThread = std::this_thread::get_id();
  IOProcID proc = 0;
  ASSERT_EQ(hal->createIOProcID(
                mic,
                [&](const AudioTimeStamp& now, std::span<const AudioBuffer> input, const AudioTimeStamp& inputTime,
                    std::span<AudioBuffer> output, const AudioTimeStamp&) {
                  if (std::this_thread::get_id() == testThread || inputTime.hostTime > now.hostTime) wrongThread = true;
                  ASSERT_TRUE(output.empty());
                  ASSERT_EQ(input.size(), 1u);
                  ASSERT_EQ(input[0].numberChannels, 1u);
                  const auto* samples = static_cast<const float*>(input[0].data);
                  std::lock_guard lock(mu);
                  heard.insert(heard.end(), samples, samples + input[0].dataByteSize / 4);
                },
                proc),
            0);
  ASSERT_EQ(hal->deviceStart(mic, proc), 0);
  const pid_t player = daemon->spawn({"paplay", "-d", PulseDaemon::kFeedSink, daemon->writeToneWav("t.wav", 440, 30)});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return heard.size() >= 96'000;
  }));
  ASSERT_EQ(hal->deviceStop(mic, proc), 0);
  daemon->stop(player);
  EXPECT_FALSE(wrongThread.load());
  std::lock_guard lock(mu);
  const std::span<const float> last(heard.end() - 24'000, heard.end());
  EXPECT_GT(goertzel(last, 440, 48000), 0.1);
  EXPECT_LT(goertzel(last, 1000, 48000), 0.01);
  EXPECT_EQ(shortList("source-outputs"), recordingsBefore) << "our stream is gone";
}

TEST_F(PulseAudioHalTest, ALostServerReadsAsNoDevicesUntilOneAnswers) {
  namespace sc = sidecar::core;
  Notifications seen;
  seen.listen(*hal, queue, kSystemObject, sc::propertyAddress(selector::kDevices));
  const ObjectID out = deviceWithUID(PulseDaemon::kOutputSink);
  seen.listen(*hal, queue, out, sc::propertyAddress(selector::kIsAlive));

  daemon->killDaemon();
  ASSERT_TRUE(eventually([&] { return seen.count(kSystemObject, selector::kDevices) >= 1; }));
  EXPECT_EQ(sc::allDeviceIDs(*hal)->size(), 0u);
  EXPECT_EQ(sc::defaultDeviceID(*hal, selector::kDefaultOutputDevice), std::nullopt);
  EXPECT_TRUE(eventually([&] { return seen.count(out, selector::kIsAlive) == 1; }));
  EXPECT_FALSE(hal->connected());

  ASSERT_TRUE(daemon->restartDaemon());
  ASSERT_TRUE(eventually([&] { return sc::allDeviceIDs(*hal)->size() == 3u; }));
  EXPECT_TRUE(hal->connected());
  EXPECT_TRUE(eventually([&] { return seen.count(kSystemObject, selector::kDevices) >= 2; }));
  EXPECT_NE(deviceWithUID(PulseDaemon::kOutputSink), out) << "ids are never reused";
}

}  // namespace
}  // namespace platform::audio
