#include "platform/audio/sim_audio_hal.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/executor.h"

namespace platform::audio {
namespace {

using Call = SimAudioHal::Call;

SimAudioHal::Device dev(const std::string& uid, double rate = 48000, uint32_t in = 0, uint32_t out = 2) {
  SimAudioHal::Device d;
  d.uid = uid;
  d.name = uid;
  d.nominalRate = rate;
  d.inputChannels = in;
  d.outputChannels = out;
  return d;
}

SimAudioHal::Process process(int32_t pid, std::vector<ObjectID> inputDevices = {}) {
  SimAudioHal::Process p;
  p.pid = pid;
  p.bundleID = "us.zoom.xos";
  p.runningInput = !inputDevices.empty();
  p.inputDevices = std::move(inputDevices);
  return p;
}

template <typename T>
OSStatus read(AudioHal& hal, ObjectID object, PropertyAddress address, T& out) {
  uint32_t size = sizeof(T);
  return hal.getPropertyData(object, address, {}, size, &out);
}

TEST(SimAudioHal, ObjectGraph) {
  SimAudioHal hal;
  const ObjectID speakers = hal.addDevice(dev("BuiltInSpeakers", 44100, 0, 2));
  auto micDevice = dev("BuiltInMic", 48000, 1, 0);
  micDevice.inputDataSource = fourCharCode("imic");
  const ObjectID mic = hal.addDevice(micDevice);
  hal.setDefaultDevice(scope::kOutput, speakers);
  const ObjectID zoom = hal.addProcess(process(501, {mic}));

  ObjectID def = 0;
  EXPECT_EQ(read(hal, kSystemObject, {selector::kDefaultOutputDevice}, def), 0);
  EXPECT_EQ(def, speakers);
  EXPECT_EQ(read(hal, kSystemObject, {selector::kDefaultInputDevice}, def), 0);
  EXPECT_EQ(def, 0u);

  uint32_t size = 0;
  ASSERT_EQ(hal.getPropertyDataSize(kSystemObject, {selector::kDevices}, {}, size), 0);
  EXPECT_EQ(size, 8u);

  double rate = 0;
  EXPECT_EQ(read(hal, speakers, {selector::kNominalSampleRate}, rate), 0);
  EXPECT_EQ(rate, 44100);
  std::optional<std::string> uid;
  EXPECT_EQ(hal.getPropertyString(mic, {selector::kDeviceUID}, uid), 0);
  EXPECT_EQ(uid, "BuiltInMic");
  uint32_t source = 0;
  EXPECT_EQ(read(hal, mic, {selector::kDataSource, scope::kInput}, source), 0);
  EXPECT_EQ(source, fourCharCode("imic"));
  EXPECT_EQ(read(hal, mic, {selector::kDataSource, scope::kOutput}, source), status::kUnknownProperty);

  ASSERT_EQ(hal.getPropertyDataSize(mic, {selector::kStreamConfiguration, scope::kInput}, {}, size), 0);
  std::vector<std::byte> config(size);
  ASSERT_EQ(hal.getPropertyData(mic, {selector::kStreamConfiguration, scope::kInput}, {}, size, config.data()), 0);
  const auto buffers = decodeStreamConfiguration(config);
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(buffers[0].numberChannels, 1u);

  const int32_t pid = 501;
  ObjectID process = 99;
  size = sizeof process;
  EXPECT_EQ(hal.getPropertyData(kSystemObject, {selector::kTranslatePIDToProcessObject},
                                std::as_bytes(std::span(&pid, 1)), size, &process),
            0);
  EXPECT_EQ(process, zoom);
  const int32_t gone = 777;
  EXPECT_EQ(hal.getPropertyData(kSystemObject, {selector::kTranslatePIDToProcessObject},
                                std::as_bytes(std::span(&gone, 1)), size, &process),
            0);
  EXPECT_EQ(process, kUnknownObject);

  EXPECT_EQ(read(hal, 4242, {selector::kNominalSampleRate}, rate), status::kBadObject);
  uint16_t tooSmall = 0;
  EXPECT_EQ(read(hal, speakers, {selector::kNominalSampleRate}, tooSmall), status::kBadPropertySize);
}

TEST(SimAudioHal, ScriptedStatuses) {
  SimAudioHal hal;
  const ObjectID d = hal.addDevice(dev("A"));
  hal.scriptStatus(Call::getPropertyData, -50, selector::kNominalSampleRate);
  uint32_t transportType = 0;
  EXPECT_EQ(read(hal, d, {selector::kTransportType}, transportType), 0);  // other selectors unaffected
  double rate = 0;
  EXPECT_EQ(read(hal, d, {selector::kNominalSampleRate}, rate), -50);
  EXPECT_EQ(read(hal, d, {selector::kNominalSampleRate}, rate), 0);  // consumed
  hal.scriptStatus(Call::createProcessTap, 1852797029, std::nullopt, 2);
  ObjectID tap = 0;
  EXPECT_EQ(hal.createProcessTap({}, tap), 1852797029);
  EXPECT_EQ(hal.createProcessTap({}, tap), 1852797029);
  EXPECT_EQ(hal.createProcessTap({}, tap), 0);
  EXPECT_EQ(hal.callCount(Call::createProcessTap), 3u);
}

TEST(SimAudioHal, NotificationsRunOnTheListenersQueue) {
  SimAudioHal hal;
  tal::base::VirtualScheduler sched;
  auto queue = sched.makeQueue("listeners");
  const ObjectID d = hal.addDevice(dev("A"));
  std::vector<uint32_t> seen;
  ListenerID id = 0;
  ASSERT_EQ(hal.addPropertyListener(
                d, {selector::kNominalSampleRate}, *queue,
                [&](std::span<const PropertyAddress> a) {
                  EXPECT_TRUE(queue->isCurrent());
                  seen.push_back(a[0].selector);
                },
                id),
            0);
  hal.setNominalRate(d, 96000);
  hal.setRunningSomewhere(d, true);  // not listened to
  EXPECT_TRUE(seen.empty());
  sched.runReady();
  EXPECT_EQ(seen, std::vector<uint32_t>{selector::kNominalSampleRate});
  EXPECT_EQ(hal.liveCounts().listeners, 1u);
  EXPECT_NE(hal.removePropertyListener(d, {selector::kIsAlive}, id), 0);  // wrong address
  EXPECT_EQ(hal.removePropertyListener(d, {selector::kNominalSampleRate}, id), 0);
  hal.setNominalRate(d, 44100);
  sched.runReady();
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(hal.liveCounts(), SimAudioHal::LiveCounts{});
}

TEST(SimAudioHal, TapAggregateAndIOCycles) {
  SimAudioHal hal;
  hal.addDevice(dev("Out", 96000, 0, 2));
  const ObjectID proc = hal.addProcess(process(42));
  TapDescription td;
  td.processes = {proc};
  td.uuid = "TAP-UUID";
  ObjectID tap = 0;
  ASSERT_EQ(hal.createProcessTap(td, tap), 0);
  StreamDescription fmt;
  ASSERT_EQ(read(hal, tap, {selector::kTapFormat}, fmt), 0);
  EXPECT_EQ(fmt, StreamDescription::float32(48000, 1));

  AggregateDescription ad{"agg", "agg-uid", "Out", true, false, true, {"Out"}, {{"TAP-UUID", true}}};
  ObjectID agg = 0;
  EXPECT_EQ(hal.createAggregateDevice({"x", "y", "Missing", true, false, true, {}, {}}, agg), status::kBadDevice);
  ASSERT_EQ(hal.createAggregateDevice(ad, agg), 0);
  double rate = 0;
  ASSERT_EQ(read(hal, agg, {selector::kNominalSampleRate}, rate), 0);
  EXPECT_EQ(rate, 96000);

  std::vector<float> got;
  std::vector<uint64_t> hostTimes;
  IOProcID id = 0;
  ASSERT_EQ(hal.createIOProcID(
                agg,
                [&](const AudioTimeStamp&, std::span<const AudioBuffer> in, const AudioTimeStamp& t,
                    std::span<AudioBuffer> out, const AudioTimeStamp&) {
                  ASSERT_EQ(in.size(), 1u);
                  EXPECT_EQ(in[0].numberChannels, 1u);
                  const auto* s = static_cast<const float*>(in[0].data);
                  got.insert(got.end(), s, s + in[0].dataByteSize / 4);
                  hostTimes.push_back(t.hostTime);
                  ASSERT_EQ(out.size(), 1u);
                  static_cast<float*>(out[0].data)[0] = 0.5f;
                },
                id),
            0);
  EXPECT_EQ(hal.runIOCycle(agg, 96), 0u);  // not started
  ASSERT_EQ(hal.deviceStart(agg, id), 0);
  EXPECT_EQ(hal.runIOCycle(agg, 96), 1u);
  EXPECT_EQ(hal.runIOCycle(agg, 96), 1u);
  ASSERT_EQ(got.size(), 192u);
  EXPECT_EQ(got[0], 0.0f);
  EXPECT_FLOAT_EQ(got[150], 0.15f);
  EXPECT_EQ(hostTimes, (std::vector<uint64_t>{SimAudioHal::kFirstHostTime, SimAudioHal::kFirstHostTime + 1'000'000}));
  EXPECT_EQ(hal.lastOutput(agg).size(), 192u);
  EXPECT_EQ(hal.lastOutput(agg)[0], 0.5f);

  auto counts = hal.liveCounts();
  EXPECT_EQ(counts.taps, 1u);
  EXPECT_EQ(counts.aggregates, 1u);
  EXPECT_EQ(counts.runningIOProcs, 1u);
  ASSERT_EQ(hal.deviceStop(agg, id), 0);
  EXPECT_EQ(hal.runIOCycle(agg, 96), 0u);
  ASSERT_EQ(hal.destroyIOProcID(agg, id), 0);
  ASSERT_EQ(hal.destroyAggregateDevice(agg), 0);
  ASSERT_EQ(hal.destroyProcessTap(tap), 0);
  EXPECT_EQ(hal.liveCounts(), SimAudioHal::LiveCounts{});
}

TEST(SimAudioHal, ADeviceRunsSomewhereWhileAnyProcedureOrTheScriptSaysSo) {
  SimAudioHal hal;
  tal::base::VirtualScheduler sched;
  auto queue = sched.makeQueue("listeners");
  const ObjectID mic = hal.addDevice(dev("Mic", 48000, 1, 0));
  int notices = 0;
  ListenerID id = 0;
  ASSERT_EQ(hal.addPropertyListener(mic, {selector::kIsRunningSomewhere}, *queue,
                                    [&](std::span<const PropertyAddress>) { ++notices; }, id),
            0);
  auto running = [&] {
    uint32_t v = 0;
    EXPECT_EQ(read(hal, mic, {selector::kIsRunningSomewhere}, v), 0);
    return v != 0;
  };
  IOProcID a = 0, b = 0;
  ASSERT_EQ(hal.createIOProcID(mic, [](auto&&...) {}, a), 0);
  ASSERT_EQ(hal.createIOProcID(mic, [](auto&&...) {}, b), 0);
  struct Step {
    std::function<void()> act;
    bool running;
    int notices;
  };
  const Step steps[] = {
      {[&] { hal.deviceStart(mic, a); }, true, 1},
      {[&] { hal.deviceStart(mic, b); }, true, 1},
      {[&] { hal.deviceStop(mic, a); }, true, 1},
      {[&] { hal.setRunningSomewhere(mic, true); }, true, 1},
      {[&] { hal.deviceStop(mic, b); }, true, 1},  // another process still runs it
      {[&] { hal.setRunningSomewhere(mic, false); }, false, 2},
      {[&] { hal.deviceStart(mic, b); }, true, 3},
      {[&] { hal.destroyIOProcID(mic, b); }, false, 4},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act();
    sched.runReady();
    EXPECT_EQ(running(), steps[i].running) << "step " << i;
    EXPECT_EQ(notices, steps[i].notices) << "step " << i;
  }
  hal.removePropertyListener(mic, {selector::kIsRunningSomewhere}, id);
}

TEST(SimAudioHal, NonInterleavedStreamsGetOneBufferPerChannel) {
  SimAudioHal hal;
  const ObjectID d = hal.addDevice(dev("Duplex", 48000, 2, 2));
  for (const uint32_t sc : {scope::kInput, scope::kOutput}) {
    ObjectID stream = 0;
    ASSERT_EQ(read(hal, d, {selector::kStreams, sc, 0}, stream), 0);
    auto fmt = StreamDescription::float32(48000, 2);
    fmt.formatFlags |= kFormatFlagIsNonInterleaved;
    fmt.bytesPerFrame = fmt.bytesPerPacket = 4;
    hal.setProperty(stream, {selector::kVirtualFormat},
                    std::vector<std::byte>(reinterpret_cast<const std::byte*>(&fmt),
                                           reinterpret_cast<const std::byte*>(&fmt) + sizeof fmt));
  }
  std::vector<std::vector<float>> inputs;
  IOProcID id = 0;
  ASSERT_EQ(hal.createIOProcID(
                d,
                [&](const AudioTimeStamp&, std::span<const AudioBuffer> in, const AudioTimeStamp&,
                    std::span<AudioBuffer> out, const AudioTimeStamp&) {
                  for (const auto& b : in) {
                    EXPECT_EQ(b.numberChannels, 1u);
                    const auto* s = static_cast<const float*>(b.data);
                    inputs.emplace_back(s, s + b.dataByteSize / 4);
                  }
                  ASSERT_EQ(out.size(), 2u);
                  static_cast<float*>(out[1].data)[0] = 0.25f;  // frame 0 of the right channel
                },
                id),
            0);
  ASSERT_EQ(hal.deviceStart(d, id), 0);
  ASSERT_EQ(hal.runIOCycle(d, 4), 1u);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_FLOAT_EQ(inputs[0][3], 0.003f);  // the ramp of channel 0
  EXPECT_FLOAT_EQ(inputs[1][3], 0.004f);  // channel 1 carries its offset
  EXPECT_EQ(hal.lastOutput(d), (std::vector<float>{0, 0.25f, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(hal.deviceStop(d, id), 0);
  ASSERT_EQ(hal.destroyIOProcID(d, id), 0);
}

TEST(SimAudioHal, IOThreadStopsBeforeStopReturns) {
  SimAudioHal hal;
  const ObjectID mic = hal.addDevice(dev("Mic", 48000, 1, 0));
  std::atomic<int> calls{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> lateCall{false};
  IOProcID id = 0;
  ASSERT_EQ(hal.createIOProcID(
                mic,
                [&](const AudioTimeStamp&, std::span<const AudioBuffer>, const AudioTimeStamp&, std::span<AudioBuffer>,
                    const AudioTimeStamp&) {
                  if (stopped.load()) lateCall = true;
                  calls.fetch_add(1);
                },
                id),
            0);
  ASSERT_EQ(hal.deviceStart(mic, id), 0);
  hal.startIOThread(480, 1'000'000);
  while (calls.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(hal.deviceStop(mic, id), 0);
  stopped = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  hal.stopIOThread();
  EXPECT_FALSE(lateCall.load());
}

}  // namespace
}  // namespace platform::audio
