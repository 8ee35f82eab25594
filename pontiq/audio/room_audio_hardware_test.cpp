#include "pontiq/audio/room_audio_hardware.h"

#include <cstring>

#include <gtest/gtest.h>

#include "base/executor.h"
#include "platform/audio/property_bytes.h"
#include "platform/audio/sim_audio_hal.h"

namespace pontiq::audio {
namespace {

namespace pa = platform::audio;
using Call = pa::SimAudioHal::Call;

constexpr char kSpeakers[] = "com.talvane.desktop.room-audio.speakers";
constexpr char kMic[] = "com.talvane.desktop.room-audio.mic";

pa::SimAudioHal::Device device(const std::string& uid, uint32_t in, uint32_t out,
                               uint32_t transport = pa::transport::kUSB, double rate = 48000) {
  pa::SimAudioHal::Device d;
  d.uid = uid;
  d.transport = transport;
  d.inputChannels = in;
  d.outputChannels = out;
  d.nominalRate = rate;
  return d;
}

std::vector<std::byte> formatBytes(const pa::StreamDescription& d) {
  return pa::bytesOf(d);
}

pa::ObjectID firstStream(pa::AudioHal& hal, pa::ObjectID device, uint32_t scope) {
  pa::ObjectID stream = 0;
  uint32_t size = sizeof stream;
  hal.getPropertyData(device, {pa::selector::kStreams, scope, 0}, {}, size, &stream);
  return stream;
}

pa::SimAudioHal::Process processWithPid(int32_t pid) {
  pa::SimAudioHal::Process p;
  p.pid = pid;
  return p;
}

TEST(RoomAudioDeviceChoice, Table) {
  const AudioDeviceCandidate virtualSpeaker{10, kSpeakers, false};
  const AudioDeviceCandidate external{11, "usb-interface", false};
  const AudioDeviceCandidate builtIn{12, "BuiltInSpeakers", true};
  const AudioDeviceCandidate lab{13, "lab.talvane.pontiq.aggregate", true};
  struct Case {
    const char* name;
    std::optional<pa::ObjectID> defaultID;
    std::vector<AudioDeviceCandidate> candidates;
    std::optional<AudioDeviceCandidate> chosen;
  };
  for (const Case& c : std::vector<Case>{
           {"default is the virtual speaker: built-in wins", 10, {virtualSpeaker, external, builtIn}, builtIn},
           {"only the virtual speaker", 10, {virtualSpeaker}, std::nullopt},
           {"a helper aggregate is never chosen, even as default", 13, {lab, external}, external},
           {"a valid default beats built-in", 11, {virtualSpeaker, external, builtIn}, external},
           {"no default: first built-in", std::nullopt, {external, builtIn}, builtIn},
           {"no built-in: first candidate", 99, {virtualSpeaker, external}, external},
           {"nothing at all", std::nullopt, {}, std::nullopt},
       }) {
    EXPECT_EQ(chooseOwnDevice(c.defaultID, c.candidates), c.chosen) << c.name;
  }
  for (const char* uid : {kSpeakers, kMic, "com.talvane.desktop.pontiq.room-audio-tap.X", "lab.talvane.pontiq."}) {
    EXPECT_TRUE(isTalvaneAudioDevice(uid)) << uid;
  }
  for (const char* uid : {"BuiltInSpeakers", "com.talvane.desktopX", "lab.talvane", ""}) {
    EXPECT_FALSE(isTalvaneAudioDevice(uid)) << uid;
  }
}

struct Rig {
  Rig() {
    SystemRoomAudioHardware::Options options;
    options.log = [this](const std::string& line) { logs.push_back(line); };
    options.listenerQueue = queue.get();
    options.uuid = [this] { return "UUID-" + std::to_string(++uuids); };
    hardware = std::make_unique<SystemRoomAudioHardware>(hal, std::move(options));
  }
  ~Rig() { sched.runUntilIdle(); }

  // The machine of the device-choice rules: the virtual devices, an external interface and the
  // built-in ones, the virtual speaker being the default output.
  void standardMachine() {
    virtualSpeaker = hal.addDevice(device(kSpeakers, 0, 2, pa::transport::kVirtual));
    virtualMic = hal.addDevice(device(kMic, 1, 0, pa::transport::kVirtual));
    external = hal.addDevice(device("usb-interface", 2, 2));
    builtInOut = hal.addDevice(device("BuiltInSpeakers", 0, 2, pa::transport::kBuiltIn));
    builtInIn = hal.addDevice(device("BuiltInMicrophone", 1, 0, pa::transport::kBuiltIn));
    hal.setDefaultDevice(pa::scope::kOutput, virtualSpeaker);
    hal.setDefaultDevice(pa::scope::kInput, virtualMic);
  }

  MakeAudioBlock recordShape(AudioBlock block = {}) {
    return [this, block](const AudioStreamShape& s) {
      shapes.push_back(s);
      return block;
    };
  }

  tal::base::VirtualScheduler sched;
  std::unique_ptr<tal::base::VirtualQueue> queue = sched.makeQueue(kRoomAudioListenerQueue);
  pa::SimAudioHal hal;
  std::vector<std::string> logs;
  int uuids = 0;
  std::vector<AudioStreamShape> shapes;
  std::unique_ptr<SystemRoomAudioHardware> hardware;
  pa::ObjectID virtualSpeaker = 0, virtualMic = 0, external = 0, builtInOut = 0, builtInIn = 0;
};

class RoomAudioHardwareTest : public ::testing::Test, public Rig {};

TEST_F(RoomAudioHardwareTest, OwnDevicesOnTheMachine) {
  standardMachine();
  EXPECT_EQ(hardware->ownDevice(pa::scope::kOutput), (AudioDeviceCandidate{builtInOut, "BuiltInSpeakers", true}));
  EXPECT_EQ(hardware->ownDevice(pa::scope::kInput), (AudioDeviceCandidate{builtInIn, "BuiltInMicrophone", true}));
  hal.setDefaultDevice(pa::scope::kOutput, external);
  EXPECT_EQ(hardware->ownDevice(pa::scope::kOutput)->id, external);
}

TEST_F(RoomAudioHardwareTest, NoOwnOutputDevice) {
  hal.addDevice(device(kSpeakers, 0, 2, pa::transport::kVirtual));
  const auto r = hardware->startOutput(recordShape(), [] {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (RoomAudioHardwareError{"own output device", 560227702}));
  EXPECT_EQ(r.error().description(), "own output device failed: 560227702");
  EXPECT_EQ(r.error().logValue(), "own_output_device_failed:_560227702");
  EXPECT_TRUE(shapes.empty());
  EXPECT_EQ(hal.liveCounts(), pa::SimAudioHal::LiveCounts{});
}

TEST_F(RoomAudioHardwareTest, StreamShapes) {
  const pa::ObjectID mic = hal.addDevice(device("mic", 2, 0, pa::transport::kBuiltIn, 0));
  const pa::ObjectID stream = firstStream(hal, mic, pa::scope::kInput);
  const auto nonInterleaved = [] {
    auto d = pa::StreamDescription::float32(44100, 2);
    d.formatFlags |= pa::kFormatFlagIsNonInterleaved;
    return d;
  }();
  auto int16 = pa::StreamDescription::float32(48000, 2);
  int16.formatFlags = pa::kFormatFlagIsPacked;
  int16.bitsPerChannel = 16;
  auto tooFast = pa::StreamDescription::float32(384001, 2);
  auto tooWide = pa::StreamDescription::float32(48000, 65);
  struct Case {
    const char* name;
    double nominal;
    pa::StreamDescription format;
    std::expected<AudioStreamShape, RoomAudioHardwareError> shape;
  };
  const RoomAudioHardwareError formatError{"stream format", 1970171760};
  const RoomAudioHardwareError shapeError{"stream shape", 1970171760};
  for (const Case& c : std::vector<Case>{
           {"nominal rate 0: the format's rate", 0, pa::StreamDescription::float32(44100, 2),
            AudioStreamShape{44100, 2}},
           {"nominal rate wins when positive", 96000, pa::StreamDescription::float32(44100, 2),
            AudioStreamShape{96000, 2}},
           {"non-interleaved stereo: one channel", 0, nonInterleaved, AudioStreamShape{44100, 1}},
           {"16-bit integer", 48000, int16, std::unexpected(formatError)},
           {"rate above 384 kHz", 0, tooFast, std::unexpected(shapeError)},
           {"65 channels", 48000, tooWide, std::unexpected(shapeError)},
       }) {
    hal.setNominalRate(mic, c.nominal);
    hal.setProperty(stream, {pa::selector::kVirtualFormat}, formatBytes(c.format));
    EXPECT_EQ(hardware->streamShape(mic, pa::scope::kInput), c.shape) << c.name;
  }
  EXPECT_EQ(hardware->streamShape(mic, pa::scope::kOutput), std::unexpected(formatError));  // no stream there
}

TEST_F(RoomAudioHardwareTest, SixteenBitInputLeavesNothingBehind) {
  const pa::ObjectID mic = hal.addDevice(device("mic", 1, 0, pa::transport::kBuiltIn));
  auto int16 = pa::StreamDescription::float32(48000, 1);
  int16.formatFlags = pa::kFormatFlagIsPacked;
  int16.bitsPerChannel = 16;
  hal.setProperty(firstStream(hal, mic, pa::scope::kInput), {pa::selector::kVirtualFormat}, formatBytes(int16));
  const auto r = hardware->startInput(recordShape(), [] {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (RoomAudioHardwareError{"stream format", 1970171760}));
  EXPECT_TRUE(shapes.empty());
  EXPECT_EQ(hal.liveCounts(), pa::SimAudioHal::LiveCounts{});
}

TEST_F(RoomAudioHardwareTest, InputAndOutputCarryAudioAndReportChanges) {
  standardMachine();
  std::vector<float> heard;
  int inputChannels = 0;
  int reconfigured = 0;
  const auto in = hardware->startInput(recordShape([&](float* s, int frames, int channels) {
                                         inputChannels = channels;
                                         heard.insert(heard.end(), s, s + frames * channels);
                                       }),
                                       [&] { ++reconfigured; });
  ASSERT_TRUE(in) << in.error().description();
  const auto out = hardware->startOutput(recordShape([&](float* s, int frames, int channels) {
                                           // Only the first half is written: the rest must be silence.
                                           for (int i = 0; i < frames * channels / 2; ++i) s[i] = 0.25f;
                                         }),
                                         [&] { ++reconfigured; });
  ASSERT_TRUE(out) << out.error().description();
  EXPECT_NE(in->id, out->id);
  EXPECT_EQ(shapes, (std::vector<AudioStreamShape>{{48000, 1}, {48000, 2}}));
  EXPECT_EQ(hal.liveCounts().runningIOProcs, 2u);
  EXPECT_EQ(hal.liveCounts().listeners, 8u);

  ASSERT_EQ(hal.runIOCycle(builtInIn, 4), 1u);
  EXPECT_EQ(inputChannels, 1);
  EXPECT_EQ(heard.size(), 4u);
  EXPECT_FLOAT_EQ(heard[2], 0.002f);
  ASSERT_EQ(hal.runIOCycle(builtInOut, 2), 1u);
  EXPECT_EQ(hal.lastOutput(builtInOut), (std::vector<float>{0.25f, 0.25f, 0, 0}));

  // Each stream hears its rate, its device's life, its configuration and the scope's default.
  hal.setNominalRate(builtInIn, 44100);
  hal.setDefaultDevice(pa::scope::kOutput, external);
  hal.notify(builtInOut, {pa::selector::kStreamConfiguration, pa::scope::kOutput, 0});
  hal.notify(builtInOut, {pa::selector::kStreamConfiguration, pa::scope::kInput, 0});  // not listened to
  EXPECT_EQ(reconfigured, 0);  // listeners run on the listener queue
  sched.runUntilIdle();
  EXPECT_EQ(reconfigured, 3);

  hardware->stop(*in);
  hardware->stop(*out);
  hardware->stop(*out);                 // twice
  hardware->stop(AudioIOHandle{4242});  // never issued
  EXPECT_EQ(hal.liveCounts(), pa::SimAudioHal::LiveCounts{});
}

TEST_F(RoomAudioHardwareTest, NonInterleavedDeviceUsesTheFirstBufferOnly) {
  const pa::ObjectID mic = hal.addDevice(device("mic", 2, 0, pa::transport::kBuiltIn));
  auto d = pa::StreamDescription::float32(48000, 2);
  d.formatFlags |= pa::kFormatFlagIsNonInterleaved;
  hal.setProperty(firstStream(hal, mic, pa::scope::kInput), {pa::selector::kVirtualFormat}, formatBytes(d));
  std::vector<float> heard;
  const auto in = hardware->startInput(recordShape([&](float* s, int frames, int channels) {
                                         EXPECT_EQ(channels, 1);
                                         heard.insert(heard.end(), s, s + frames * channels);
                                       }),
                                       [] {});
  ASSERT_TRUE(in);
  EXPECT_EQ(shapes, (std::vector<AudioStreamShape>{{48000, 1}}));
  hal.runIOCycle(mic, 3);
  EXPECT_EQ(heard, (std::vector<float>{0.0f, 0.001f, 0.002f}));  // channel 0's ramp alone
  hardware->stop(*in);
}

TEST_F(RoomAudioHardwareTest, AListenerThatCannotBeAddedIsLoggedAndLeftOut) {
  standardMachine();
  hal.scriptStatus(Call::addPropertyListener, pa::status::kIllegalOperation, pa::selector::kIsAlive);
  const auto in = hardware->startInput(recordShape(), [] {});
  ASSERT_TRUE(in);
  EXPECT_EQ(logs, (std::vector<std::string>{"room_audio.listener_failed selector=1818850926"}));
  EXPECT_EQ(hal.liveCounts().listeners, 3u);
  EXPECT_EQ(hal.liveCounts().runningIOProcs, 1u);
  hardware->stop(*in);
  EXPECT_EQ(hal.liveCounts(), pa::SimAudioHal::LiveCounts{});
}

TEST_F(RoomAudioHardwareTest, FailedStartsReleaseWhatTheyMade) {
  standardMachine();
  struct Case {
    Call call;
    RoomAudioHardwareError error;
  };
  for (const Case& c : {Case{Call::createIOProcID, {"AudioDeviceCreateIOProcIDWithBlock", -50}},
                        Case{Call::deviceStart, {"AudioDeviceStart", -50}}}) {
    hal.scriptStatus(c.call, -50);
    const auto r = hardware->startOutput(recordShape(), [] {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(hal.liveCounts(), pa::SimAudioHal::LiveCounts{}) << c.error.operation;
  }
}

TEST_F(RoomAudioHardwareTest, TapExcludesProcessesAndDescribesItsAggregate) {
  standardMachine();
  const pa::ObjectID own = hal.addProcess(processWithPid(4100));
  int reconfigured = 0;
  std::vector<float> heard;
  const auto tap = hardware->startTap({4100, 999}, recordShape([&](float* s, int frames, int channels) {
                                        heard.insert(heard.end(), s, s + frames * channels);
                                      }),
                                      [&] { ++reconfigured; });
  ASSERT_TRUE(tap) << tap.error().description();
  EXPECT_EQ(logs, (std::vector<std::string>{"room_audio.tap_exclude unresolved=1 resolved=1"}));
  EXPECT_EQ(shapes, (std::vector<AudioStreamShape>{{48000, 2}}));

  const auto aggregates = hal.aggregates();
  ASSERT_EQ(aggregates.size(), 1u);
  const auto ad = hal.aggregateDescription(aggregates[0]);
  ASSERT_TRUE(ad);
  EXPECT_EQ(ad->name, "talvane-pontiq-room-audio-tap");
  EXPECT_EQ(ad->uid, "com.talvane.desktop.pontiq.room-audio-tap.UUID-2");
  EXPECT_EQ(ad->master, "BuiltInSpeakers");
  EXPECT_TRUE(ad->isPrivate);
  EXPECT_FALSE(ad->stacked);
  EXPECT_TRUE(ad->tapAutoStart);
  EXPECT_EQ(ad->subdevices, (std::vector<std::string>{"BuiltInSpeakers"}));
  ASSERT_EQ(ad->taps.size(), 1u);
  EXPECT_EQ(ad->taps[0].uid, "UUID-1");
  EXPECT_TRUE(ad->taps[0].drift);
  // The aggregate's own uid keeps it out of every later device choice.
  EXPECT_TRUE(isTalvaneAudioDevice(ad->uid));
  EXPECT_EQ(hardware->ownDevice(pa::scope::kOutput)->id, builtInOut);

  EXPECT_EQ(hal.liveCounts().taps, 1u);
  EXPECT_EQ(hal.liveCounts().listeners, 3u);
  hal.runIOCycle(aggregates[0], 8);
  EXPECT_EQ(heard.size(), 16u);
  hal.setNominalRate(builtInOut, 44100);  // the aggregate follows its main device
  hal.setDefaultDevice(pa::scope::kOutput, external);
  sched.runUntilIdle();
  EXPECT_GE(reconfigured, 1);
  hardware->stop(*tap);
  EXPECT_EQ(hal.liveCounts(), pa::SimAudioHal::LiveCounts{});
  (void)own;
}

TEST_F(RoomAudioHardwareTest, TapDescription) {
  standardMachine();
  const pa::ObjectID own = hal.addProcess(processWithPid(4100));
  std::optional<pa::TapDescription> seen;
  const auto tap = hardware->startTap({4100}, recordShape(), [] {});
  ASSERT_TRUE(tap);
  EXPECT_TRUE(logs.empty());
  for (pa::ObjectID id = 1; id < 400 && !seen; ++id) seen = hal.tapDescription(id);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->mixdown, pa::TapDescription::Mixdown::stereo);
  EXPECT_EQ(seen->processes, (std::vector<pa::ObjectID>{own}));
  EXPECT_EQ(seen->name, "com.talvane.desktop.pontiq.room-audio-tap");
  EXPECT_TRUE(seen->isPrivate);
  EXPECT_EQ(seen->muteBehavior, pa::TapDescription::MuteBehavior::muted);
  EXPECT_EQ(seen->uuid, "UUID-1");
  hardware->stop(*tap);
}

TEST_F(RoomAudioHardwareTest, AFailureAtEachTapStepDestroysWhatCameBefore) {
  const RoomAudioHardwareError unsupported{"tap format or own output", 1970171760};
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    RoomAudioHardwareError error;
  };
  auto int16 = pa::StreamDescription::float32(48000, 2);
  int16.formatFlags = pa::kFormatFlagIsPacked;
  int16.bitsPerChannel = 16;
  for (const Case& c : std::vector<Case>{
           {"tap",
            [](auto& t) { t.hal.scriptStatus(Call::createProcessTap, -50); },
            {"AudioHardwareCreateProcessTap", -50}},
           {"tap format", [&](auto& t) { t.hal.setTapFormat(int16); }, unsupported},
           {"no own output",
            [](auto& t) {
              t.hal.removeDevice(t.builtInOut);
              t.hal.removeDevice(t.external);
            },
            unsupported},
           {"aggregate",
            [](auto& t) { t.hal.scriptStatus(Call::createAggregateDevice, -50); },
            {"AudioHardwareCreateAggregateDevice", -50}},
           {"tap shape",
            [](auto& t) { t.hal.setTapFormat(pa::StreamDescription::float32(48000, 65)); },
            {"tap shape", 1970171760}},
           {"procedure",
            [](auto& t) { t.hal.scriptStatus(Call::createIOProcID, -50); },
            {"AudioDeviceCreateIOProcIDWithBlock", -50}},
           {"start", [](auto& t) { t.hal.scriptStatus(Call::deviceStart, -50); }, {"AudioDeviceStart", -50}},
       }) {
    Rig t;
    t.standardMachine();
    c.arrange(t);
    const auto r = t.hardware->startTap({}, t.recordShape(), [] {});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(t.hal.liveCounts(), pa::SimAudioHal::LiveCounts{}) << c.name;
  }
}

}  // namespace
}  // namespace pontiq::audio
