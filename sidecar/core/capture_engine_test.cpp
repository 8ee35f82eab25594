#include "sidecar/core/capture_engine.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <numbers>
#include <thread>

#include "base/executor.h"
#include "platform/audio/sim_audio_hal.h"
#include "sidecar/core/host_clock.h"
#include "sidecar/core/testing/frame_sink.h"

namespace sidecar::core {
namespace {

namespace pa = platform::audio;
using pa::SimAudioHal;

constexpr int32_t kSelfPid = 4242;

// Threads of this process with the given name.
int threadsNamed(const std::string& name) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  closedir(dir);
  return n;
}

template <typename Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Passes every call through; lets a test act right after the rate listener is installed.
class HookedHal final : public pa::AudioHal {
 public:
  explicit HookedHal(pa::AudioHal& inner) : in_(inner) {}
  std::function<void(pa::ObjectID, tal::base::SerialQueue&)> afterAddListener;

  pa::OSStatus getPropertyDataSize(pa::ObjectID o, const pa::PropertyAddress& a, std::span<const std::byte> q,
                                   uint32_t& s) override {
    return in_.getPropertyDataSize(o, a, q, s);
  }
  pa::OSStatus getPropertyData(pa::ObjectID o, const pa::PropertyAddress& a, std::span<const std::byte> q,
                               uint32_t& s, void* d) override {
    return in_.getPropertyData(o, a, q, s, d);
  }
  pa::OSStatus getPropertyString(pa::ObjectID o, const pa::PropertyAddress& a,
                                 std::optional<std::string>& out) override {
    return in_.getPropertyString(o, a, out);
  }
  pa::OSStatus setPropertyData(pa::ObjectID o, const pa::PropertyAddress& a, uint32_t s, const void* d) override {
    return in_.setPropertyData(o, a, s, d);
  }
  bool hasProperty(pa::ObjectID o, const pa::PropertyAddress& a) override { return in_.hasProperty(o, a); }
  pa::OSStatus isPropertySettable(pa::ObjectID o, const pa::PropertyAddress& a, bool& s) override {
    return in_.isPropertySettable(o, a, s);
  }
  pa::OSStatus addPropertyListener(pa::ObjectID o, const pa::PropertyAddress& a, tal::base::SerialQueue& q,
                                   pa::ListenerBlock b, pa::ListenerID& id) override {
    const auto s = in_.addPropertyListener(o, a, q, std::move(b), id);
    if (s == 0 && afterAddListener) afterAddListener(o, q);
    return s;
  }
  pa::OSStatus removePropertyListener(pa::ObjectID o, const pa::PropertyAddress& a, pa::ListenerID id) override {
    return in_.removePropertyListener(o, a, id);
  }
  pa::OSStatus createProcessTap(const pa::TapDescription& d, pa::ObjectID& t) override {
    return in_.createProcessTap(d, t);
  }
  pa::OSStatus destroyProcessTap(pa::ObjectID t) override { return in_.destroyProcessTap(t); }
  pa::OSStatus createAggregateDevice(const pa::AggregateDescription& d, pa::ObjectID& o) override {
    return in_.createAggregateDevice(d, o);
  }
  pa::OSStatus destroyAggregateDevice(pa::ObjectID d) override { return in_.destroyAggregateDevice(d); }
  pa::OSStatus createIOProcID(pa::ObjectID d, pa::IOBlock b, pa::IOProcID& id) override {
    return in_.createIOProcID(d, std::move(b), id);
  }
  pa::OSStatus destroyIOProcID(pa::ObjectID d, pa::IOProcID id) override { return in_.destroyIOProcID(d, id); }
  pa::OSStatus deviceStart(pa::ObjectID d, pa::IOProcID id) override { return in_.deviceStart(d, id); }
  pa::OSStatus deviceStop(pa::ObjectID d, pa::IOProcID id) override { return in_.deviceStop(d, id); }

 private:
  pa::AudioHal& in_;
};

struct EngineRig {
  SimAudioHal sim;
  HookedHal hal{sim};
  testing::FrameSink sink;
  FrameWriter writer{sink.fd()};
  std::mutex mu;
  std::vector<std::string> logLines;
  pa::ObjectID speakers = 0;
  pa::ObjectID selfProcess = 0;
  std::unique_ptr<CaptureEngine> engine;

  explicit EngineRig(bool conformance = false) {
    SimAudioHal::Device d;
    d.uid = "BuiltInSpeakerDevice";
    d.name = "MacBook Pro Speakers";
    speakers = sim.addDevice(d);
    sim.setDefaultDevice(pa::scope::kOutput, speakers);
    selfProcess = sim.addProcess({kSelfPid, "com.talvane.sidecar", false, false, {}});
    CaptureEngine::Options options{kSelfPid};
    options.writerClock.idleSleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
    engine = std::make_unique<CaptureEngine>(
        hal, writer, conformance,
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          logLines.emplace_back(line);
        },
        options);
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mu);
    return logLines;
  }
  pa::ObjectID aggregate() const { return engine->aggregateDeviceID().value_or(0); }
  std::vector<int16_t> allSamples() const {
    std::vector<int16_t> out;
    for (const auto& f : sink.pcmFrames()) {
      const auto s = f.samples();
      out.insert(out.end(), s.begin(), s.end());
    }
    return out;
  }
};

TEST(CaptureEngine, EachFailedStartSaysWhyAndLeavesNothingBehind) {
  const auto nope = static_cast<pa::OSStatus>(pa::fourCharCode("nope"));
  const std::string nopeText = fourCC(nope);
  struct Case {
    const char* name;
    std::function<void(EngineRig&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"tap", [&](EngineRig& r) { r.sim.scriptStatus(SimAudioHal::Call::createProcessTap, nope); },
       "AudioHardwareCreateProcessTap failed: " + nopeText},
      {"tap format unreadable",
       [&](EngineRig& r) { r.sim.scriptStatus(SimAudioHal::Call::getPropertyData, nope, pa::selector::kTapFormat); },
       "read tap format failed: " + nopeText},
      {"tap format not float",
       [](EngineRig& r) {
         auto f = pa::StreamDescription::float32(44100, 1);
         f.formatFlags = 0x0C;
         r.sim.setTapFormat(f);
       },
       "unexpected tap format (id=6c70636d flags=0000000c ch=1 rate=44100) \u2014 expected float32 lpcm"},
      {"no channels", [](EngineRig& r) { r.sim.setTapFormat(pa::StreamDescription::float32(48000, 0)); },
       "unexpected tap format (id=6c70636d flags=00000009 ch=0 rate=48000) \u2014 expected float32 lpcm"},
      {"no default output", [](EngineRig& r) { r.sim.setDefaultDevice(pa::scope::kOutput, 0); },
       "cannot resolve default output device UID"},
      {"output without uid",
       [](EngineRig& r) { r.sim.setStringProperty(r.speakers, {pa::selector::kDeviceUID}, std::nullopt); },
       "cannot resolve default output device UID"},
      {"aggregate", [&](EngineRig& r) { r.sim.scriptStatus(SimAudioHal::Call::createAggregateDevice, nope); },
       "AudioHardwareCreateAggregateDevice failed: " + nopeText},
      {"io proc", [&](EngineRig& r) { r.sim.scriptStatus(SimAudioHal::Call::createIOProcID, nope); },
       "AudioDeviceCreateIOProcIDWithBlock failed: " + nopeText},
      {"device start", [&](EngineRig& r) { r.sim.scriptStatus(SimAudioHal::Call::deviceStart, -50); },
       "AudioDeviceStart failed: -50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    c.arrange(rig);
    const auto result = rig.engine->start({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_FALSE(rig.engine->isRunning());
    EXPECT_EQ(rig.engine->aggregateDeviceID(), std::nullopt);
    EXPECT_EQ(rig.sim.liveCounts(), SimAudioHal::LiveCounts{});
    EXPECT_EQ(threadsNamed("pcm-writer"), 0);
  }
}

TEST(CaptureEngine, ExcludesItselfFirstAndSkipsPidsWithoutAProcess) {
  EngineRig rig;
  const pa::ObjectID other = rig.sim.addProcess({777, std::nullopt, false, true, {}});
  const auto pids =
      CaptureEngine::decodeExcludePids(nlohmann::json::parse(R"({"exclude_pids":[4242,31337,0,-3,777]})"));
  ASSERT_EQ(pids, (std::vector<int32_t>{kSelfPid, 31337, 777}));
  ASSERT_TRUE(rig.engine->start(pids));
  const auto logs = rig.logs();
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0],
            "start_tap: exclude_pids contained pid 31337 that could not be resolved to a HAL process object "
            "(already exited?) \u2014 skipping");
  ASSERT_EQ(logs[1].rfind("tap created: id=", 0), 0u);
  const auto tap = static_cast<pa::ObjectID>(std::stoul(logs[1].substr(16)));
  EXPECT_EQ(logs[1], fmt::format("tap created: id={} native 48000 Hz 1 ch float32", tap));
  EXPECT_EQ(logs[2], fmt::format("aggregate created: id={} main subdevice \"MacBook Pro Speakers\"", rig.aggregate()));
  EXPECT_EQ(logs[3], "source rate 48000 Hz from the aggregate, tap states 48000 Hz");

  const auto description = rig.sim.tapDescription(tap);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->processes, (std::vector<pa::ObjectID>{rig.selfProcess, other}));
  EXPECT_EQ(description->mixdown, pa::TapDescription::Mixdown::mono);
  EXPECT_EQ(description->name, "com.talvane.desktop.sidecar-tap");
  EXPECT_TRUE(description->isPrivate);
  EXPECT_EQ(description->muteBehavior, pa::TapDescription::MuteBehavior::unmuted);

  const auto aggregate = rig.sim.aggregateDescription(rig.aggregate());
  ASSERT_TRUE(aggregate);
  EXPECT_EQ(aggregate->name, "talvane-sidecar-aggregate");
  EXPECT_EQ(aggregate->uid.rfind("com.talvane.desktop.sidecar.agg.", 0), 0u);
  EXPECT_EQ(aggregate->uid.size(), std::string("com.talvane.desktop.sidecar.agg.").size() + 36);
  EXPECT_EQ(aggregate->master, "BuiltInSpeakerDevice");
  ASSERT_EQ(aggregate->taps.size(), 1u);
  EXPECT_EQ(aggregate->taps[0].uid, description->uuid);
  EXPECT_TRUE(eventually([] { return threadsNamed("pcm-writer") == 1; }));
  rig.engine->stop();
  EXPECT_EQ(rig.sim.liveCounts(), SimAudioHal::LiveCounts{});
  EXPECT_EQ(threadsNamed("pcm-writer"), 0);
}

TEST(CaptureEngine, TheStartRateComesFromTheAggregateTheTapOrANoticeDuringStart) {
  struct Case {
    const char* name;
    std::function<void(EngineRig&)> arrange;
    std::vector<std::string> lines;  // after the tap and aggregate lines
    uint32_t listeners;
  };
  const Case cases[] = {
      {"aggregate", [](EngineRig&) {}, {"source rate 48000 Hz from the aggregate, tap states 44100 Hz"}, 1},
      {"tap",
       [](EngineRig& r) {
         r.sim.scriptStatus(SimAudioHal::Call::getPropertyData, -1, pa::selector::kNominalSampleRate);
       },
       {"WARNING: aggregate nominal rate unreadable \u2014 source rate 44100 Hz from the tap's stated format"}, 1},
      {"notice during start",
       [](EngineRig& r) {
         r.hal.afterAddListener = [&r](pa::ObjectID aggregate, tal::base::SerialQueue& queue) {
           r.sim.setNominalRate(aggregate, 96000);
           queue.sync([] {});
         };
       },
       {"source rate 96000 Hz from the aggregate (changed during start), tap states 44100 Hz"}, 1},
      {"no listener",
       [](EngineRig& r) { r.sim.scriptStatus(SimAudioHal::Call::addPropertyListener, -1); },
       {"WARNING: cannot listen for aggregate rate changes \u2014 a mid-capture rate change will not be followed",
        "source rate 48000 Hz from the aggregate, tap states 44100 Hz"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.sim.setTapFormat(pa::StreamDescription::float32(44100, 1));
    c.arrange(rig);
    ASSERT_TRUE(rig.engine->start({}));
    auto logs = rig.logs();
    ASSERT_GE(logs.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(logs.begin() + 2, logs.end()), c.lines);
    EXPECT_EQ(rig.sim.liveCounts().listeners, c.listeners);
    rig.engine->stop();
    EXPECT_EQ(rig.sim.liveCounts(), SimAudioHal::LiveCounts{});
  }
}

TEST(CaptureEngine, TwoChannelTapIsAveragedAndStampedFromTheFirstBuffer) {
  EngineRig rig;
  rig.sim.setTapFormat(pa::StreamDescription::float32(48000, 2));
  rig.sim.setInputGenerator([](uint64_t, uint32_t channel) { return channel == 0 ? 0.5f : -0.25f; });
  ASSERT_TRUE(rig.engine->start({}));
  EXPECT_EQ(rig.logs()[0].find(" native 48000 Hz 2 ch float32") != std::string::npos, true);
  for (int i = 0; i < 5; ++i) rig.sim.runIOCycle(rig.aggregate(), 480);
  EXPECT_EQ(rig.engine->ioCallbackCount(), 5u);
  rig.engine->stop();
  const auto samples = rig.allSamples();
  ASSERT_EQ(samples.size(), 2'400u);
  for (const int16_t s : samples) ASSERT_EQ(s, floatToS16(0.125f));
  const auto frames = rig.sink.pcmFrames();
  EXPECT_EQ(frames.front().timestamp(), SimAudioHal::kFirstHostTime);
  uint64_t before = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f.timestamp(), SimAudioHal::kFirstHostTime + HostClock::nanos(before, 48'000));
    before += f.samples().size();
  }
}

TEST(CaptureEngine, OneCaptureAtATimeAndStopIsIdempotent) {
  EngineRig rig;
  ASSERT_TRUE(rig.engine->start({}));
  const auto aggregate = rig.aggregate();
  rig.sim.runIOCycle(aggregate, 480);
  const auto again = rig.engine->start({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "capture already running");
  EXPECT_EQ(rig.aggregate(), aggregate);
  EXPECT_EQ(rig.engine->ioCallbackCount(), 1u);  // not reset by the refused start
  EXPECT_EQ(rig.sim.liveCounts().taps, 1u);
  EXPECT_EQ(rig.sim.liveCounts().runningIOProcs, 1u);
  rig.sim.runIOCycle(aggregate, 480);
  rig.engine->stop();
  EXPECT_EQ(rig.allSamples().size(), 960u);
  rig.engine->stop();
  EXPECT_FALSE(rig.engine->isRunning());
  EXPECT_EQ(rig.sim.liveCounts(), SimAudioHal::LiveCounts{});

  // A new capture: new aggregate, counters afresh.
  ASSERT_TRUE(rig.engine->start({}));
  EXPECT_NE(rig.aggregate(), 0u);
  EXPECT_EQ(rig.engine->ioCallbackCount(), 0u);
  rig.engine->stop();
}

TEST(CaptureEngine, DroppedSamplesAreTakenOnce) {
  EngineRig rig;
  ASSERT_TRUE(rig.engine->start({}));
  EXPECT_EQ(rig.engine->takeDroppedOutputSamples(), 0u);
  // One buffer larger than the ring: the surplus is refused.
  rig.sim.runIOCycle(rig.aggregate(), static_cast<uint32_t>(CaptureChannel::ringCapacity + 1'000));
  uint64_t taken = 0;
  EXPECT_TRUE(eventually([&] {
    taken += rig.engine->takeDroppedOutputSamples();
    return taken >= 1'000;
  }));
  EXPECT_EQ(taken, 1'000u);
  EXPECT_EQ(rig.engine->takeDroppedOutputSamples(), 0u);
  rig.engine->stop();
}

TEST(CaptureEngine, ConformanceWritesTheSineWithAFixedClockAndNoDevice) {
  EngineRig rig(true);
  ASSERT_TRUE(rig.engine->start({}));
  EXPECT_TRUE(rig.engine->isRunning());
  EXPECT_EQ(rig.engine->aggregateDeviceID(), std::nullopt);
  EXPECT_TRUE(eventually([] { return threadsNamed("conformance-sin") == 1; }));
  ASSERT_TRUE(eventually([&] { return rig.sink.pcmFrames().size() >= 3; }));
  EXPECT_EQ(rig.engine->ioCallbackCount(), 0u);
  EXPECT_TRUE(rig.sim.aggregates().empty());
  rig.engine->stop();
  EXPECT_EQ(threadsNamed("conformance-sin"), 0);

  const auto frames = rig.sink.pcmFrames();
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].timestamp(), i * 100'000'000);
    ASSERT_EQ(frames[i].samples().size(), 4'800u);
  }
  EXPECT_DOUBLE_EQ(ConformanceSineStream::w, 2 * std::numbers::pi * 440 / 48000);
  // The sine in double on the absolute index, the product with 0.5 in single precision.
  for (size_t block = 0; block < 2; ++block) {
    const auto samples = frames[block].samples();
    for (size_t i = 0; i < samples.size(); ++i) {
      const double phase = static_cast<double>(block * 4'800 + i) * 0.05759586531581288;
      const float x = static_cast<float>(std::sin(phase)) * 0.5f;
      ASSERT_EQ(samples[i], floatToS16(x)) << block << ":" << i;
    }
  }
  const auto first = frames[0].samples();
  EXPECT_EQ(*std::max_element(first.begin(), first.end()), 16'384);
  EXPECT_EQ(*std::min_element(first.begin(), first.end()), -16'384);
}

TEST(CaptureEngine, DecodeExcludePidsKeepsPositive32BitNumbers) {
  struct Case {
    nlohmann::json command;
    std::vector<int32_t> pids;
  };
  const Case cases[] = {
      {nlohmann::json::parse(R"({"exclude_pids":[12, 2.9, -3, 0, 0.5, "7", null, true, [5], 2147483647]})"),
       {12, 2, 2147483647}},
      // Out of range: skipped rather than wrapped onto another process.
      {nlohmann::json::parse(R"({"exclude_pids":[4294967297, 2147483648, -2147483649, 1e300, -1e300, 99]})"), {99}},
      {nlohmann::json{{"exclude_pids", {std::nan(""), INFINITY, -INFINITY, 3}}}, {3}},
      {nlohmann::json::parse(R"({"exclude_pids":{"a":1}})"), {}},
      {nlohmann::json::parse(R"({"exclude_pids":5})"), {}},
      {nlohmann::json::parse(R"({"cmd":"start_tap"})"), {}},
      {nlohmann::json::parse(R"([1,2])"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CaptureEngine::decodeExcludePids(c.command), c.pids) << c.command.dump();
  }
}

}  // namespace
}  // namespace sidecar::core
