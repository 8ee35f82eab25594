// The sound-server backend against a private PulseAudio daemon: the model agrees with pactl,
// changes reach listeners, client processes become process objects, device streams carry audio
// both ways, and a lost server comes back.

#include "platform/audio/pulse_audio_hal.h"

#include <gtest/gtest.h>
#include <pulse/def.h>
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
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
#include "platform/audio/testing/audio_checks.h"
#include "platform/audio/testing/pulse_daemon.h"
#include "sidecar/core/audio_access.h"

namespace platform::audio {
namespace {

using testing::eventually;
using testing::goertzel;
using testing::PulseDaemon;
using testing::readFloats;
using Clock = std::chrono::steady_clock;

std::unique_ptr<PulseDaemon> startDaemon() {
  std::string why;
  auto d = PulseDaemon::start(&why);
  if (!d) ADD_FAILURE() << "the PulseAudio daemon did not start: " << why;
  return d;
}

// Counts the notifications each (object, selector) received. The counts live as long as any listener
// block that may still be queued, so a test can end while the server is still announcing changes.
class Notifications {
 public:
  void listen(AudioHal& hal, tal::base::SerialQueue& queue, ObjectID object, PropertyAddress address) {
    ListenerID id = 0;
    ASSERT_EQ(hal.addPropertyListener(
                  object, address, queue,
                  [state = state_, object](std::span<const PropertyAddress> changed) {
                    std::lock_guard lock(state->mu);
                    for (const auto& a : changed) ++state->counts[{object, a.selector}];
                  },
                  id),
              0);
  }
  int count(ObjectID object, uint32_t sel) const {
    std::lock_guard lock(state_->mu);
    const auto it = state_->counts.find({object, sel});
    return it == state_->counts.end() ? 0 : it->second;
  }

 private:
  struct State {
    std::mutex mu;
    std::map<std::pair<ObjectID, uint32_t>, int> counts;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(PulseDeviceTraits, TransportAndDataSourceFollowTheBusPortAndModule) {
  struct Case {
    PulseDeviceTraits device;
    uint32_t transport;
    std::optional<uint32_t> dataSource;
  };
  const Case cases[] = {
      {{false, "pci", PA_DEVICE_PORT_TYPE_SPEAKER, "analog-output-speaker", ""},
       transport::kBuiltIn,
       fourCharCode("ispk")},
      {{false, "platform", PA_DEVICE_PORT_TYPE_HEADPHONES, "analog-output-headphones", ""},
       transport::kBuiltIn,
       fourCharCode("hdpn")},
      {{false, "pci", PA_DEVICE_PORT_TYPE_HDMI, "hdmi-output-0", ""}, fourCharCode("hdmi"), std::nullopt},
      {{false, "pci", std::nullopt, "hdmi-output-1", ""}, fourCharCode("hdmi"), std::nullopt},
      {{true, "pci", PA_DEVICE_PORT_TYPE_MIC, "analog-input-internal-mic", ""},
       transport::kBuiltIn,
       fourCharCode("imic")},
      {{true, "pci", PA_DEVICE_PORT_TYPE_HEADSET, "analog-input-headset-mic", ""},
       transport::kBuiltIn,
       fourCharCode("emic")},
      {{true, "pci", PA_DEVICE_PORT_TYPE_LINE, "analog-input-linein", ""}, transport::kBuiltIn, fourCharCode("emic")},
      {{false, "pci", PA_DEVICE_PORT_TYPE_LINE, "analog-output-lineout", ""}, transport::kBuiltIn, std::nullopt},
      {{false, "usb", PA_DEVICE_PORT_TYPE_HEADPHONES, "", ""}, transport::kUSB, fourCharCode("hdpn")},
      {{true, "bluetooth", PA_DEVICE_PORT_TYPE_HEADSET, "", ""}, transport::kBluetooth, fourCharCode("emic")},
      {{false, "firewire", std::nullopt, "", ""}, fourCharCode("1394"), std::nullopt},
      {{false, "", std::nullopt, "", "module-null-sink"}, transport::kVirtual, std::nullopt},
      {{true, "", std::nullopt, "", "module-remap-source"}, transport::kVirtual, std::nullopt},
      {{false, "", std::nullopt, "", "module-virtual-surround-sink"}, transport::kVirtual, std::nullopt},
      {{false, "", std::nullopt, "", "module-tunnel-sink"}, 0, std::nullopt},
      {{false, "pci", PA_DEVICE_PORT_TYPE_SPDIF, "iec958-stereo-output", ""}, transport::kBuiltIn, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device.bus + " " + c.device.portName + " " + c.device.module);
    EXPECT_EQ(transportOf(c.device), c.transport);
    EXPECT_EQ(dataSourceOf(c.device), c.dataSource);
  }
}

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

  // On `on`, or the fixture's backend: each backend numbers its objects its own way.
  ObjectID deviceWithUID(const std::string& uid, AudioHal* on = nullptr) {
    AudioHal& target = on ? *on : *hal;
    const auto ids = sidecar::core::allDeviceIDs(target);
    if (!ids) return 0;
    for (const ObjectID id : *ids) {
      if (sidecar::core::deviceUID(target, id) == uid) return id;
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

  // The listeners' queue outlives the backend, whose server thread may still post to it while it shuts down.
  tal::base::ThreadQueue queue{"listeners"};
  std::unique_ptr<PulseDaemon> daemon;
  std::unique_ptr<PulseAudioHal> hal;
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
    const std::string sampleText = d.at("sample_specification");  // "float32le 2ch 48000Hz"
    const int channels = std::stoi(sampleText.substr(sampleText.find(' ') + 1));
    const double rate = std::stod(sampleText.substr(sampleText.rfind(' ') + 1));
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
  const pid_t player = daemon->spawn({"paplay", "--property=application.id=com.example.player", tone});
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
  EXPECT_EQ(sc::readString(*hal, *sc::processObjectFor(*hal, player), selector::kProcessBundleID),
            "com.example.player");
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

// Twice the procedure is late on purpose, until the recording shows the sink ran dry: an underrun
// may only add silence, and what is written after it follows what was written before.
TEST_F(PulseAudioHalTest, PlaybackProcedurePlaysARampInOrder) {
  // Its monitor carries exactly what was played; the fixture's output loses from its monitor what a
  // rewind takes back.
  const std::string sink = "tal_test_plain";
  ASSERT_TRUE(daemon->addSinkWithoutRewinds(sink));
  ASSERT_TRUE(eventually([&] { return deviceWithUID(sink) != 0; }));
  const ObjectID out = deviceWithUID(sink);
  const std::string captured = daemon->directory() + "/monitor.raw";
  const pid_t recorder = daemon->spawn({"parec", "-d", sink + ".monitor", "--raw", "--format=float32le", "--rate=48000",
                                        "--channels=2", "--latency-msec=20"},
                                       captured);
  ASSERT_GT(recorder, 0);
  ASSERT_TRUE(eventually([&] { return sidecar::core::processObjectFor(*hal, recorder).has_value(); }));

  // Each frame carries its number, modulo a period, on both channels.
  constexpr uint64_t kPeriod = 10'000;
  const uint64_t lateAt[] = {12'000, 30'000};
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> badHostTimes{0};
  std::atomic<int> ranDry{0};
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
                  if (static_cast<size_t>(ranDry.load()) < std::size(lateAt) && n >= lateAt[ranDry.load()]) {
                    if (eventually([&] { return testing::endsInSilenceAfterSound(captured, 960); })) ++ranDry;
                  }
                  for (size_t f = 0; f < frames; ++f, ++n) {
                    EXPECT_EQ(samples[2 * f], 0.0f) << "a playback buffer starts zeroed";
                    samples[2 * f] = samples[2 * f + 1] = testing::rampValue(n, kPeriod);
                  }
                  written = n;
                },
                proc),
            0);
  ASSERT_EQ(hal->deviceStart(out, proc), 0);
  ASSERT_TRUE(eventually([&] { return written.load() >= 48'000; }, std::chrono::seconds(30)));
  ASSERT_EQ(hal->deviceStop(out, proc), 0);
  const uint64_t stoppedAt = written.load();
  EXPECT_EQ(hal->deviceStop(out, proc), 0);
  EXPECT_EQ(written.load(), stoppedAt) << "no call after stop";
  EXPECT_EQ(badHostTimes.load(), 0u);
  EXPECT_EQ(ranDry.load(), 2) << "the sink never ran dry while the procedure was late";
  EXPECT_TRUE(shortList("sink-inputs").empty()) << "our stream is gone";
  daemon->stop(recorder, SIGINT);

  const auto heard = testing::hearRamp(readFloats(captured), kPeriod);
  EXPECT_EQ(heard.fault, "");
  EXPECT_EQ(heard.lost, 0u) << "frames written were never played";
  EXPECT_GT(heard.frames, 24'000u);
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

// --- process taps ----------------------------------------------------------------------------------

// Channel 0 of the last `frames` frames of interleaved audio.
std::vector<float> lastFrames(const std::vector<float>& samples, uint32_t channels, size_t frames) {
  std::vector<float> out;
  if (channels == 0) return out;
  const size_t total = samples.size() / channels;
  for (size_t f = total > frames ? total - frames : 0; f < total; ++f) out.push_back(samples[f * channels]);
  return out;
}

class PulseTapTest : public PulseAudioHalTest {
 protected:
  void SetUp() override {
    PulseAudioHalTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    modulesBefore = shortList("modules");
    recordingsBefore = shortList("source-outputs");
  }

  pid_t play(double hz, const std::string& sink = PulseDaemon::kOutputSink) {
    const pid_t pid =
        daemon->spawn({"paplay", "-d", sink, daemon->writeToneWav(std::to_string(hz) + ".wav", hz, 60, 0.4)});
    EXPECT_TRUE(eventually([&] {
      const auto object = sidecar::core::processObjectFor(*hal, pid);
      return object && sidecar::core::readU32(*hal, *object, selector::kProcessIsRunningOutput) == 1u;
    }));
    return pid;
  }

  ObjectID processOf(pid_t pid) { return sidecar::core::processObjectFor(*hal, pid).value_or(0); }

  // The sink each of these processes' playback streams is on, by name.
  std::string sinkOf(pid_t pid) {
    std::map<int64_t, std::string> sinkNames;
    for (const auto& d : pactlJson("sinks")) sinkNames[d.at("index").get<int64_t>()] = d.at("name");
    for (const auto& i : pactlJson("sink-inputs")) {
      if (i.at("properties").value("application.process.id", "") == std::to_string(pid)) {
        return sinkNames[i.at("sink").get<int64_t>()];
      }
    }
    return "";
  }

  struct Capture {
    std::mutex mu;
    std::vector<float> samples;
    uint32_t channels = 0;
    size_t calls = 0;
    size_t frames() {
      std::lock_guard lock(mu);
      return channels ? samples.size() / channels : 0;
    }
    std::vector<float> last(size_t n) {
      std::lock_guard lock(mu);
      return lastFrames(samples, channels, n);
    }
  };

  // On `on`, or the fixture's backend.
  ObjectID tapAndAggregate(TapDescription::Mixdown mixdown, TapDescription::MuteBehavior mute,
                           std::vector<ObjectID> excluded, const std::string& uid, ObjectID& tap,
                           AudioHal* on = nullptr) {
    AudioHal& target = on ? *on : *hal;
    TapDescription d;
    d.mixdown = mixdown;
    d.muteBehavior = mute;
    d.processes = std::move(excluded);
    d.isPrivate = true;
    d.uuid = uid + ".tap";
    EXPECT_EQ(target.createProcessTap(d, tap), 0);
    StreamDescription format = *sidecar::core::readTapFormat(target, tap);
    EXPECT_EQ(format, StreamDescription::float32(48000, mixdown == TapDescription::Mixdown::mono ? 1 : 2));
    const auto device = sidecar::core::createTapAggregate(target, d.uuid, PulseDaemon::kOutputSink, "Tap", uid);
    EXPECT_TRUE(device) << (device ? "" : device.error().message);
    return device.value_or(0);
  }

  IOProcID startCapture(ObjectID device, Capture& capture) {
    IOProcID proc = 0;
    EXPECT_EQ(hal->createIOProcID(
                  device,
                  [&capture](const AudioTimeStamp&, std::span<const AudioBuffer> input, const AudioTimeStamp&,
                             std::span<AudioBuffer>, const AudioTimeStamp&) {
                    ASSERT_EQ(input.size(), 1u);
                    ASSERT_EQ(input[0].dataByteSize, 480u * 4 * input[0].numberChannels);
                    const auto* samples = static_cast<const float*>(input[0].data);
                    std::lock_guard lock(capture.mu);
                    capture.channels = input[0].numberChannels;
                    capture.samples.insert(capture.samples.end(), samples, samples + input[0].dataByteSize / 4);
                    ++capture.calls;
                  },
                  proc),
              0);
    EXPECT_EQ(hal->deviceStart(device, proc), 0);
    return proc;
  }

  // The last half second of the tap once it carries `hz`. Streams join a tap with a transient (a null
  // sink that was idle may hold back its first periods for up to its old latency, a moved stream
  // refills its buffer), so this waits for the tone rather than for a fixed time.
  std::vector<float> hearTone(Capture& capture, double hz) {
    std::vector<float> heard;
    const bool ok = eventually(
        [&] {
          heard = capture.last(24'000);
          return heard.size() == 24'000 && goertzel(heard, hz, 48000) > 0.05;
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(ok) << hz << " Hz never came through the tap";
    return heard;
  }

  // The next half second the tap delivers.
  std::vector<float> nextHalfSecond(Capture& capture) {
    const size_t start = capture.frames();
    EXPECT_TRUE(eventually([&] { return capture.frames() >= start + 24'000; }));
    return capture.last(24'000);
  }
  // The first half second the tap delivers within 20 s that holds every tone of `tones`. On a loaded
  // machine a recording may come late for a moment; the tap must come back to all of them.
  std::vector<float> hearAll(Capture& capture, std::initializer_list<double> tones) {
    std::vector<float> heard;
    const bool ok = eventually(
        [&] {
          heard = capture.last(24'000);
          return heard.size() == 24'000 &&
                 std::all_of(tones.begin(), tones.end(), [&](double hz) { return goertzel(heard, hz, 48000) > 0.05; });
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(ok) << "the tones never came through the tap together";
    return heard;
  }

  void expectServerAsBefore() {
    EXPECT_EQ(shortList("modules"), modulesBefore);
    EXPECT_TRUE(eventually([&] { return shortList("source-outputs") == recordingsBefore; }));
  }

  std::vector<std::string> modulesBefore, recordingsBefore;
};

TEST_F(PulseTapTest, AnUnmutedTapHearsEveryoneButTheExcludedAndLeavesTheMixAlone) {
  const pid_t a = play(440);
  const pid_t b = play(1000);
  ObjectID tap = 0;
  const ObjectID device = tapAndAggregate(TapDescription::Mixdown::mono, TapDescription::MuteBehavior::unmuted,
                                          {processOf(b)}, "com.talvane.desktop.sidecar.agg.test", tap);
  ASSERT_NE(device, 0u);
  EXPECT_EQ(sidecar::core::readNominalSampleRate(*hal, device), 48000.0);
  EXPECT_EQ(sidecar::core::channelCount(*hal, device, scope::kInput), 1);
  Capture capture;
  const IOProcID proc = startCapture(device, capture);
  auto heard = hearTone(capture, 440);
  EXPECT_LT(goertzel(heard, 1000, 48000), 0.005);
  const auto mix = daemon->recordOutputMix();
  EXPECT_GT(goertzel(mix, 440, 48000), 0.05) << "nobody's routing changed";
  EXPECT_GT(goertzel(mix, 1000, 48000), 0.05);

  const pid_t c = play(700);
  heard = hearAll(capture, {440, 700});  // a stream that starts later joins the tap beside the others
  EXPECT_LT(goertzel(heard, 1000, 48000), 0.005);

  ASSERT_EQ(hal->deviceStop(device, proc), 0);
  EXPECT_EQ(hal->destroyAggregateDevice(device), 0);
  EXPECT_EQ(hal->destroyProcessTap(tap), 0);
  expectServerAsBefore();
  for (const pid_t p : {a, b, c}) daemon->stop(p);
}

TEST_F(PulseTapTest, AMutedTapTakesTheTappedStreamsOffTheMixUntilDestroyed) {
  const pid_t a = play(440);
  const pid_t b = play(1000);
  ObjectID tap = 0;
  const std::string uid = "com.talvane.desktop.bridge.agg.test";
  const ObjectID device =
      tapAndAggregate(TapDescription::Mixdown::stereo, TapDescription::MuteBehavior::muted, {processOf(b)}, uid, tap);
  ASSERT_NE(device, 0u);
  EXPECT_EQ(sidecar::core::channelCount(*hal, device, scope::kInput), 2);
  ASSERT_TRUE(eventually([&] { return sinkOf(a) == uid; }));
  EXPECT_EQ(sinkOf(b), PulseDaemon::kOutputSink);
  Capture capture;
  const IOProcID proc = startCapture(device, capture);
  const auto heard = hearTone(capture, 440);
  EXPECT_LT(goertzel(heard, 1000, 48000), 0.005);
  auto mix = daemon->recordOutputMix();
  EXPECT_LT(goertzel(mix, 440, 48000), 0.005) << "the tapped stream is muted";
  EXPECT_GT(goertzel(mix, 1000, 48000), 0.05);
  // Our null sink is no device of ours.
  const auto devices = sidecar::core::allDeviceIDs(*hal);
  ASSERT_TRUE(devices);
  for (const ObjectID id : *devices) {
    if (id != device) {
      EXPECT_NE(sidecar::core::deviceUID(*hal, id), uid);
    }
  }

  ASSERT_EQ(hal->deviceStop(device, proc), 0);
  EXPECT_EQ(hal->destroyAggregateDevice(device), 0);
  EXPECT_EQ(hal->destroyProcessTap(tap), 0);
  EXPECT_EQ(sinkOf(a), PulseDaemon::kOutputSink);
  EXPECT_EQ(sinkOf(b), PulseDaemon::kOutputSink);
  mix = daemon->recordOutputMix();
  EXPECT_GT(goertzel(mix, 440, 48000), 0.05);
  EXPECT_GT(goertzel(mix, 1000, 48000), 0.05);
  expectServerAsBefore();
  for (const pid_t p : {a, b}) daemon->stop(p);
}

TEST_F(PulseTapTest, AStreamThatRefusesToMoveStaysAudibleAndUntapped) {
  // Our own device streams are pinned to their device, so a muted tap cannot take them.
  const ObjectID out = deviceWithUID(PulseDaemon::kOutputSink);
  std::atomic<uint64_t> frame{0};
  IOProcID player = 0;
  ASSERT_EQ(hal->createIOProcID(
                out,
                [&frame](const AudioTimeStamp&, std::span<const AudioBuffer>, const AudioTimeStamp&,
                         std::span<AudioBuffer> output, const AudioTimeStamp&) {
                  auto* samples = static_cast<float*>(output[0].data);
                  const size_t frames = output[0].dataByteSize / 8;
                  for (size_t f = 0; f < frames; ++f, ++frame) {
                    samples[2 * f] = samples[2 * f + 1] =
                        0.4f * static_cast<float>(std::sin(2 * std::numbers::pi * 2000 * frame / 48000.0));
                  }
                },
                player),
            0);
  ASSERT_EQ(hal->deviceStart(out, player), 0);
  const pid_t a = play(440);
  ObjectID tap = 0;
  const ObjectID device = tapAndAggregate(TapDescription::Mixdown::mono, TapDescription::MuteBehavior::muted, {},
                                          "com.talvane.desktop.bridge.agg.pinned", tap);
  ASSERT_NE(device, 0u);
  ASSERT_TRUE(eventually([&] { return sinkOf(a) == "com.talvane.desktop.bridge.agg.pinned"; }));
  Capture capture;
  const IOProcID proc = startCapture(device, capture);
  const auto heard = hearTone(capture, 440);
  EXPECT_LT(goertzel(heard, 2000, 48000), 0.005);
  const auto mix = daemon->recordOutputMix();
  EXPECT_GT(goertzel(mix, 2000, 48000), 0.05);
  EXPECT_LT(goertzel(mix, 440, 48000), 0.005);
  EXPECT_EQ(sinkOf(::getpid()), PulseDaemon::kOutputSink);

  ASSERT_EQ(hal->deviceStop(device, proc), 0);
  EXPECT_EQ(hal->destroyAggregateDevice(device), 0);
  EXPECT_EQ(hal->destroyProcessTap(tap), 0);
  EXPECT_EQ(hal->destroyIOProcID(out, player), 0);
  expectServerAsBefore();
  daemon->stop(a);
}

TEST_F(PulseTapTest, FailuresAnswerAStatusAndLeaveTheServerAsItWas) {
  const pid_t a = play(440);
  TapDescription d;
  d.uuid = "tap-1";
  d.muteBehavior = TapDescription::MuteBehavior::muted;
  ObjectID tap = 0;
  d.processes = {424'242};
  EXPECT_EQ(hal->createProcessTap(d, tap), status::kBadObject);
  d.processes = {processOf(a)};
  ASSERT_EQ(hal->createProcessTap(d, tap), 0);

  struct Case {
    const char* what;
    std::string uid, master, tapUID;
    OSStatus expected;
  };
  const Case cases[] = {
      {"unknown main device", "com.talvane.desktop.x", "no-such-device", "tap-1", status::kBadDevice},
      {"unknown tap", "com.talvane.desktop.x", PulseDaemon::kOutputSink, "tap-2", status::kBadDevice},
      {"uid of an existing device", PulseDaemon::kOutputSink, PulseDaemon::kOutputSink, "tap-1", status::kParameter},
      {"uid that would add module arguments", "com.talvane.desktop.x sink_properties=x", PulseDaemon::kOutputSink,
       "tap-1", status::kParameter},
      {"empty uid", "", PulseDaemon::kOutputSink, "tap-1", status::kParameter},
  };
  for (const auto& c : cases) {
    AggregateDescription agg;
    agg.uid = c.uid;
    agg.master = c.master;
    agg.subdevices = {c.master};
    agg.taps = {{c.tapUID, true}};
    ObjectID device = 0;
    EXPECT_EQ(hal->createAggregateDevice(agg, device), c.expected) << c.what;
  }
  EXPECT_EQ(sinkOf(a), PulseDaemon::kOutputSink);
  expectServerAsBefore();

  AggregateDescription agg;
  agg.uid = "com.talvane.desktop.y";
  agg.master = PulseDaemon::kOutputSink;
  agg.taps = {{"tap-1", true}};
  ObjectID device = 0;
  ASSERT_EQ(hal->createAggregateDevice(agg, device), 0);
  EXPECT_EQ(hal->destroyAggregateDevice(device), 0);
  EXPECT_EQ(hal->destroyAggregateDevice(device), status::kBadDevice);
  EXPECT_EQ(hal->destroyProcessTap(tap), 0);
  EXPECT_EQ(hal->destroyProcessTap(tap), status::kBadObject);
  IOProcID proc = 0;
  EXPECT_EQ(hal->createIOProcID(
                device, [](auto&&...) {}, proc),
            status::kBadDevice);
  expectServerAsBefore();
  daemon->stop(a);
}

// The room's tap (read) and a muting tap (never read) on two connections of one process, both
// covering the player of 440 Hz; the room's excludes the 1,000 Hz player (as it excludes its own
// process), the muting one the 700 Hz player, which plays on a sink other than the default.
TEST_F(PulseTapTest, TwoMutedTapsOfOneProcessShareTheStreamsAndGiveThemBackInEitherOrder) {
  const pid_t a = play(440);
  const pid_t b = play(1000);
  const pid_t c = play(700, PulseDaemon::kFeedSink);
  PulseAudioHal::Options options;
  options.server = daemon->server();
  PulseAudioHal muter(options);
  ASSERT_TRUE(muter.connected());
  const std::string room = "com.talvane.desktop.bridge.agg.room", mute = "com.talvane.desktop.mute.agg.test";
  for (const bool roomFirst : {true, false}) {
    SCOPED_TRACE(roomFirst ? "the room's tap released first" : "the muting tap released first");
    ObjectID roomTap = 0, muteTap = 0;
    const ObjectID roomDevice = tapAndAggregate(TapDescription::Mixdown::stereo, TapDescription::MuteBehavior::muted,
                                                {processOf(b)}, room, roomTap);
    ASSERT_NE(roomDevice, 0u);
    Capture capture;
    const IOProcID proc = startCapture(roomDevice, capture);
    hearTone(capture, 700);
    hearTone(capture, 440);

    const auto excluded = sidecar::core::processObjectFor(muter, c);
    ASSERT_TRUE(excluded);
    const ObjectID muteDevice = tapAndAggregate(TapDescription::Mixdown::mono, TapDescription::MuteBehavior::muted,
                                                {*excluded}, mute, muteTap, &muter);
    ASSERT_NE(muteDevice, 0u);
    ASSERT_TRUE(eventually([&] { return sinkOf(b) == mute; }));
    EXPECT_EQ(sinkOf(a), room) << "the tap being read keeps what both cover";
    EXPECT_EQ(sinkOf(c), room);
    auto heard = hearAll(capture, {440, 700});
    EXPECT_LT(goertzel(heard, 1000, 48000), 0.005);
    auto mix = daemon->recordOutputMix();
    for (const double hz : {440.0, 700.0, 1000.0}) EXPECT_LT(goertzel(mix, hz, 48000), 0.005) << hz;

    if (roomFirst) {
      ASSERT_EQ(hal->deviceStop(roomDevice, proc), 0);
      EXPECT_EQ(hal->destroyAggregateDevice(roomDevice), 0);
      EXPECT_EQ(sinkOf(a), mute) << "still muted by the other tap";
      EXPECT_EQ(sinkOf(b), mute);
      EXPECT_EQ(sinkOf(c), PulseDaemon::kFeedSink);
      mix = daemon->recordOutputMix();
      for (const double hz : {440.0, 1000.0}) EXPECT_LT(goertzel(mix, hz, 48000), 0.005) << hz;
      EXPECT_EQ(muter.destroyAggregateDevice(muteDevice), 0);
    } else {
      EXPECT_EQ(muter.destroyAggregateDevice(muteDevice), 0);
      EXPECT_EQ(sinkOf(a), room);
      EXPECT_EQ(sinkOf(b), PulseDaemon::kOutputSink);
      EXPECT_EQ(sinkOf(c), room);
      hearAll(capture, {440, 700});  // the tap being read keeps the mix
      ASSERT_EQ(hal->deviceStop(roomDevice, proc), 0);
      EXPECT_EQ(hal->destroyAggregateDevice(roomDevice), 0);
    }
    EXPECT_EQ(hal->destroyProcessTap(roomTap), 0);
    EXPECT_EQ(muter.destroyProcessTap(muteTap), 0);
    EXPECT_EQ(sinkOf(a), PulseDaemon::kOutputSink);
    EXPECT_EQ(sinkOf(b), PulseDaemon::kOutputSink);
    EXPECT_EQ(sinkOf(c), PulseDaemon::kFeedSink) << "back where it played, not on the default sink";
    mix = daemon->recordOutputMix();
    for (const double hz : {440.0, 1000.0}) EXPECT_GT(goertzel(mix, hz, 48000), 0.05) << hz;
    expectServerAsBefore();
  }
  for (const pid_t p : {a, b, c}) daemon->stop(p);
}

// An unmuted tap (as another process's would be) keeps hearing a stream that a muted tap moves to
// its sink and back: moving a stream ends the recordings attached to it, so they are made anew.
TEST_F(PulseTapTest, AnUnmutedTapFollowsAStreamThatAMutedTapMoves) {
  const pid_t a = play(440);
  ObjectID listenTap = 0;
  const ObjectID listenDevice = tapAndAggregate(TapDescription::Mixdown::mono, TapDescription::MuteBehavior::unmuted,
                                                {}, "com.talvane.desktop.sidecar.agg.follow", listenTap);
  ASSERT_NE(listenDevice, 0u);
  Capture capture;
  const IOProcID proc = startCapture(listenDevice, capture);
  hearTone(capture, 440);

  PulseAudioHal::Options options;
  options.server = daemon->server();
  PulseAudioHal muter(options);
  ASSERT_TRUE(muter.connected());
  const std::string mute = "com.talvane.desktop.mute.agg.follow";
  ObjectID muteTap = 0;
  const ObjectID muteDevice =
      tapAndAggregate(TapDescription::Mixdown::mono, TapDescription::MuteBehavior::muted, {}, mute, muteTap, &muter);
  ASSERT_NE(muteDevice, 0u);
  ASSERT_TRUE(eventually([&] { return sinkOf(a) == mute; }));
  // A moved stream comes back after a short gap.
  const auto heardNow = [&] { return goertzel(nextHalfSecond(capture), 440, 48000) > 0.05; };
  EXPECT_TRUE(eventually(heardNow)) << "heard while muted";

  EXPECT_EQ(muter.destroyAggregateDevice(muteDevice), 0);
  EXPECT_EQ(muter.destroyProcessTap(muteTap), 0);
  EXPECT_EQ(sinkOf(a), PulseDaemon::kOutputSink);
  EXPECT_TRUE(eventually(heardNow)) << "heard once back";

  ASSERT_EQ(hal->deviceStop(listenDevice, proc), 0);
  EXPECT_EQ(hal->destroyAggregateDevice(listenDevice), 0);
  EXPECT_EQ(hal->destroyProcessTap(listenTap), 0);
  expectServerAsBefore();
  daemon->stop(a);
}

// A tap released while its server dies: the release and the loss of the server both let go of the
// tap's streams, and neither may touch one the other released, in either order. The server is frozen
// first in most rounds, so that the release waits on it when the server goes; the others kill a
// running server 0-10 ms after the release began. With 64 streams the release walks many of them.
TEST_F(PulseTapTest, ATapReleasedAsTheServerDiesLetsGoOfEachStreamOnce) {
  const struct {
    const char* name;
    TapDescription::MuteBehavior mute;
    int streams;
  } cases[] = {
      {"unmuted tap, one stream", TapDescription::MuteBehavior::unmuted, 1},
      {"unmuted tap, 64 streams", TapDescription::MuteBehavior::unmuted, 64},
      {"muted tap, 4 streams", TapDescription::MuteBehavior::muted, 4},
  };
  constexpr int kRounds = 6;
  for (const auto& c : cases) {
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      const bool frozen = round % 3 != 2;
      const auto delay = std::chrono::milliseconds(round * 2);
      // Streams to tap: our own playback (an unmuted tap records each), or the server's own tones (a
      // muted tap moves them to its sink; ours would refuse to move).
      PulseAudioHal::Options options;
      options.server = daemon->server();
      auto players = std::make_unique<PulseAudioHal>(options);
      ASSERT_TRUE(players->connected());
      const ObjectID out = deviceWithUID(PulseDaemon::kOutputSink, players.get());
      for (int i = 0; i < c.streams; ++i) {
        if (c.mute == TapDescription::MuteBehavior::muted) {
          ASSERT_TRUE(
              daemon->run({"pactl", "load-module", "module-sine", std::string("sink=") + PulseDaemon::kOutputSink,
                           "frequency=" + std::to_string(300 + 100 * i)}));
        } else {
          IOProcID proc = 0;
          ASSERT_EQ(players->createIOProcID(
                        out, [](auto&&...) {}, proc),
                    0);
          ASSERT_EQ(players->deviceStart(out, proc), 0);
        }
      }
      ObjectID tap = 0;
      const ObjectID device = tapAndAggregate(TapDescription::Mixdown::mono, c.mute, {},
                                              "com.talvane.desktop.race." + std::to_string(round), tap);
      ASSERT_NE(device, 0u);
      const size_t recordings =
          recordingsBefore.size() + (c.mute == TapDescription::MuteBehavior::muted ? 1 : c.streams);
      ASSERT_TRUE(eventually([&] { return shortList("source-outputs").size() == recordings; }));

      if (frozen) daemon->freezeDaemon();
      const auto began = Clock::now();
      std::atomic<bool> released{false};
      std::thread release([&] {
        EXPECT_EQ(hal->destroyAggregateDevice(device), 0);
        released = true;
      });
      std::this_thread::sleep_for(delay);
      daemon->killDaemon();
      // The server's end ends every wait of the release.
      EXPECT_TRUE(eventually([&] { return released.load(); })) << "the release still waits on a dead server";
      release.join();
      EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));
      EXPECT_EQ(hal->destroyProcessTap(tap), 0);
      players.reset();
      ASSERT_TRUE(daemon->restartDaemon());
      ASSERT_TRUE(eventually([&] { return hal->connected(); }));
    }
  }
  // The backend is whole and serves the new server.
  ObjectID tap = 0;
  const ObjectID device = tapAndAggregate(TapDescription::Mixdown::mono, TapDescription::MuteBehavior::unmuted, {},
                                          "com.talvane.desktop.race.after", tap);
  ASSERT_NE(device, 0u);
  EXPECT_EQ(hal->destroyAggregateDevice(device), 0);
  EXPECT_EQ(hal->destroyProcessTap(tap), 0);
}

// However many streams a tap holds, its release waits on a frozen server once, within its bound.
TEST_F(PulseTapTest, ATapReleasedOnAFrozenServerReturnsWithinItsBound) {
  PulseAudioHal::Options options;
  options.server = daemon->server();
  PulseAudioHal players(options);
  ASSERT_TRUE(players.connected());
  const ObjectID out = deviceWithUID(PulseDaemon::kOutputSink, &players);
  for (int i = 0; i < 16; ++i) {
    IOProcID proc = 0;
    ASSERT_EQ(players.createIOProcID(
                  out, [](auto&&...) {}, proc),
              0);
    ASSERT_EQ(players.deviceStart(out, proc), 0);
  }
  ObjectID tap = 0;
  const ObjectID device = tapAndAggregate(TapDescription::Mixdown::mono, TapDescription::MuteBehavior::unmuted, {},
                                          "com.talvane.desktop.sidecar.agg.frozen", tap);
  ASSERT_NE(device, 0u);
  ASSERT_TRUE(eventually([&] { return shortList("source-outputs").size() == recordingsBefore.size() + 16; }));
  daemon->freezeDaemon();
  const auto began = Clock::now();
  EXPECT_EQ(hal->destroyAggregateDevice(device), 0);
  const auto took = Clock::now() - began;
  daemon->thawDaemon();
  EXPECT_LT(took, std::chrono::seconds(4)) << "one bounded wait, not one per stream";
  EXPECT_EQ(hal->destroyProcessTap(tap), 0);
  expectServerAsBefore();
}

// The test binary started with TAL_TAP_HOLDER_READY set is the tap's owner process: it holds a muted
// tap of everything, says so, and waits to be killed.
[[maybe_unused]] const bool kHolder = [] {
  const char* ready = std::getenv("TAL_TAP_HOLDER_READY");
  if (ready == nullptr) return false;
  PulseAudioHal hal;
  TapDescription d;
  d.uuid = "holder-tap";
  d.muteBehavior = TapDescription::MuteBehavior::muted;
  ObjectID tap = 0;
  if (hal.createProcessTap(d, tap) == 0 &&
      sidecar::core::createTapAggregate(hal, d.uuid, PulseDaemon::kOutputSink, "Holder",
                                        "com.talvane.desktop.bridge.agg.holder")) {
    std::ofstream(ready) << "ready\n";
    std::this_thread::sleep_for(std::chrono::seconds(60));  // the test kills us long before
  }
  std::_Exit(1);
}();

TEST_F(PulseTapTest, ATapSinkWhoseOwnerDiedIsClearedAtTheNextTapCreation) {
  const pid_t a = play(440);
  const std::string ready = daemon->directory() + "/holder-ready";
  ::setenv("TAL_TAP_HOLDER_READY", ready.c_str(), 1);
  const pid_t holder = daemon->spawn({"/proc/self/exe"});
  ::unsetenv("TAL_TAP_HOLDER_READY");
  ASSERT_TRUE(eventually([&] { return std::ifstream(ready).good(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] { return sinkOf(a) == "com.talvane.desktop.bridge.agg.holder"; }));
  daemon->stop(holder, SIGKILL);
  EXPECT_NE(shortList("modules"), modulesBefore) << "a crash leaves the sink behind";

  TapDescription d;
  d.uuid = "next";
  ObjectID tap = 0;
  ASSERT_EQ(hal->createProcessTap(d, tap), 0);
  EXPECT_EQ(shortList("modules"), modulesBefore);
  EXPECT_TRUE(eventually([&] { return sinkOf(a) == PulseDaemon::kOutputSink; }));
  EXPECT_EQ(hal->destroyProcessTap(tap), 0);
  daemon->stop(a);
}

}  // namespace
}  // namespace platform::audio
