#include "pontiq/audio/room_audio_engine.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/executor.h"
#include "platform/audio/sim_audio_hal.h"
#include "pontiq/audio/mapped_region.h"
#include "pontiq/audio/testing/virtual_room_audio_scheduler.h"

namespace pontiq::audio {
namespace {

namespace pa = platform::audio;
using core::RoomAudioBridgeState;
using core::RoomAudioBridgeStatus;
using core::RoomAudioRequest;
using core::RoomAudioRoute;

constexpr int32_t kOwnPid = 4100;
constexpr int64_t kMs = 1'000'000;

// Stands in for the attachment client: the test offers regions and detaches at will.
class ScriptedAttacher final : public RoomAudioAttaching {
 public:
  void start(tal::base::SerialQueue& q, Attached a, Detached d) override {
    ++starts;
    queue = &q;
    attached = std::move(a);
    detached = std::move(d);
  }
  void stop() override {
    ++stops;
    attached = nullptr;
    detached = nullptr;
  }
  int starts = 0, stops = 0;
  tal::base::SerialQueue* queue = nullptr;
  Attached attached;
  Detached detached;
};

// A region in a private memory file: the engine gets one mapping, the test keeps another.
struct MemfdRegion {
  MemfdRegion() {
    fd = memfd_create("room-audio-test", MFD_CLOEXEC);
    length = room_audio_shm_size();
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
    view = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    shm = room_audio_shm_init(view, length);
  }
  ~MemfdRegion() {
    munmap(view, length);
    close(fd);
  }
  std::shared_ptr<MappedRegion> offer() const {
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return std::shared_ptr<MappedRegion>(MappedRegion::make(base, length, true));
  }
  void setIO(bool mic, bool speaker) const {
    room_audio_shm_set_io(shm, 0, mic);
    room_audio_shm_set_io(shm, 1, speaker);
  }
  uint32_t source() const { return room_audio_shm_source(shm); }
  int fd = -1;
  size_t length = 0;
  void* view = nullptr;
  room_audio_shm* shm = nullptr;
};

struct EngineRig {
  EngineRig() {
    builtInMic = hal.addDevice(device("BuiltInMicrophone", 1, 0));
    builtInOut = hal.addDevice(device("BuiltInSpeakers", 0, 2));
    pa::SimAudioHal::Process own;
    own.pid = kOwnPid;
    hal.addProcess(own);
    SystemRoomAudioHardware::Options options;
    options.log = [this](const std::string& line) { logs.push_back(line); };
    options.listenerQueue = listeners.get();
    hardware = std::make_shared<SystemRoomAudioHardware>(hal, options);
    RoomAudioEngine::Parts parts;
    parts.hardware = hardware;
    parts.attacher = attacher;
    parts.scheduler = timers;
    parts.now = [this] { return static_cast<uint64_t>(sched.now()); };
    parts.ownPid = kOwnPid;
    parts.send = [this](const int16_t*, int count) {
      EXPECT_EQ(count, 480);
      ++sends;
      return SpeakerSendResult::sent;
    };
    parts.log = [this](const std::string& line) { logs.push_back(line); };
    parts.onStatus = [this](const RoomAudioBridgeStatus& s) { statuses.push_back(s); };
    parts.queue = queue;
    parts.senderQueue = senderQueue;
    engine = std::make_unique<RoomAudioEngine>(std::move(parts));
  }
  ~EngineRig() {
    engine.reset();
    sched.runUntilIdle();
  }

  static pa::SimAudioHal::Device device(const std::string& uid, uint32_t in, uint32_t out) {
    pa::SimAudioHal::Device d;
    d.uid = uid;
    d.inputChannels = in;
    d.outputChannels = out;
    return d;
  }
  void run() { sched.runFor(0); }
  void request(bool bridge, RoomAudioRoute route, std::vector<int32_t> pids = {}) {
    engine->update(RoomAudioRequest{bridge, route, std::move(pids)});
    run();
  }
  // Bridge on and attached with the given in-use words.
  void attach(bool mic, bool speaker, RoomAudioRoute route = RoomAudioRoute::laptop) {
    region.setIO(mic, speaker);
    request(true, route);
    offered = region.offer();
    queue->sync([&] { attacher->attached(offered); });
    run();
  }
  std::vector<std::string> bridgeLines() const {
    std::vector<std::string> out;
    for (const auto& l : logs) {
      if (l.starts_with("room_audio.bridge ")) out.push_back(l);
    }
    return out;
  }

  tal::base::VirtualScheduler sched;
  std::shared_ptr<tal::base::VirtualQueue> queue = sched.makeQueue(kRoomAudioEngineQueue);
  std::shared_ptr<tal::base::VirtualQueue> senderQueue = sched.makeQueue(kRoomAudioSenderQueue);
  std::unique_ptr<tal::base::VirtualQueue> listeners = sched.makeQueue(kRoomAudioListenerQueue);
  std::shared_ptr<testing::VirtualRoomAudioScheduler> timers =
      std::make_shared<testing::VirtualRoomAudioScheduler>(sched);
  pa::SimAudioHal hal;
  pa::ObjectID builtInMic = 0, builtInOut = 0;
  std::shared_ptr<SystemRoomAudioHardware> hardware;
  std::shared_ptr<ScriptedAttacher> attacher = std::make_shared<ScriptedAttacher>();
  MemfdRegion region;
  std::shared_ptr<MappedRegion> offered;
  std::vector<std::string> logs;
  std::vector<RoomAudioBridgeStatus> statuses;
  int sends = 0;
  std::unique_ptr<RoomAudioEngine> engine;
};

RoomAudioBridgeStatus status(RoomAudioBridgeState state, bool mic = false, bool speaker = false, bool tap = false) {
  return {state, mic, speaker, tap};
}

TEST(RoomAudioEngine, BridgeOnWithTheHelperUnreachable) {
  EngineRig rig;
  rig.request(true, RoomAudioRoute::room);
  EXPECT_EQ(rig.attacher->starts, 1);
  EXPECT_EQ(rig.statuses, (std::vector{status(RoomAudioBridgeState::unavailable)}));
  EXPECT_EQ(rig.bridgeLines(), (std::vector<std::string>{"room_audio.bridge state=unavailable mic_in_use=false "
                                                         "speaker_in_use=false tap=false mic=none"}));
  EXPECT_EQ(rig.hal.liveCounts(), pa::SimAudioHal::LiveCounts{});
}

TEST(RoomAudioEngine, AttachedWithoutALinkUsesTheLaptopMicrophone) {
  EngineRig rig;
  rig.attach(true, false);
  EXPECT_EQ(rig.statuses.back(), status(RoomAudioBridgeState::laptop, true));
  EXPECT_EQ(rig.bridgeLines().back(),
            "room_audio.bridge state=laptop mic_in_use=true speaker_in_use=false tap=false mic=laptop");
  EXPECT_EQ(rig.region.source(), 2u);
  EXPECT_EQ(rig.hal.liveCounts().runningIOProcs, 1u);  // the microphone only: no speaker path
  rig.hal.runIOCycle(rig.builtInMic, 480);
  EXPECT_GT(room_audio_ring_available(room_audio_shm_ring(rig.region.shm, 0)), 400u);
}

TEST(RoomAudioEngine, RoomRoutes) {
  struct Case {
    const char* name;
    bool mic, speaker;
    RoomAudioBridgeStatus status;
    uint32_t source;
    size_t runningProcs;  // device paths on the laptop
    bool tap;
  };
  for (const Case& c : {
           Case{"both in use: the room both ways", true, true, status(RoomAudioBridgeState::room, true, true), 1, 0,
                false},
           Case{"only the microphone: the output mix goes to the room", true, false,
                status(RoomAudioBridgeState::room, true, false, true), 1, 1, true},
           Case{"only the speaker: it plays on the laptop", false, true,
                status(RoomAudioBridgeState::room, false, true), 0, 1, false},
       }) {
    SCOPED_TRACE(c.name);
    EngineRig rig;
    rig.engine->setLink(5, true);
    rig.attach(c.mic, c.speaker, RoomAudioRoute::room);
    EXPECT_EQ(rig.statuses.back(), c.status);
    EXPECT_EQ(rig.region.source(), c.source);
    EXPECT_EQ(rig.hal.liveCounts().runningIOProcs, c.runningProcs);
    EXPECT_EQ(rig.hal.liveCounts().taps, c.tap ? 1u : 0u);
    const std::vector<int16_t> pcm(480, 1000);
    EXPECT_EQ(rig.engine->roomMic().write(pcm.data(), 480, 5), c.mic ? 480 : 0);
    rig.sched.runFor(30 * kMs);
    EXPECT_EQ(rig.sends, c.speaker && !c.mic ? 0 : 3);
    rig.engine->shutdown();
    const std::string sender = c.tap ? "tap" : "speakers";
    if (rig.sends > 0) {
      EXPECT_NE(std::find(rig.logs.begin(), rig.logs.end(),
                          "room_audio.speaker_stopped source=" + sender + " sent=3 dropped=0 failed=0"),
                rig.logs.end());
    }
  }
}

TEST(RoomAudioEngine, LostAudioNewLinksAndTheirGenerations) {
  EngineRig rig;
  rig.engine->setLink(5, true);
  rig.attach(true, true, RoomAudioRoute::room);
  EXPECT_EQ(rig.statuses.back().state, RoomAudioBridgeState::room);
  const std::vector<int16_t> pcm(480, 1000);
  rig.engine->setLink(6, true);
  rig.run();
  EXPECT_EQ(rig.engine->roomMic().write(pcm.data(), 480, 5), 0) << "the old link's samples are ignored";
  EXPECT_EQ(rig.engine->roomMic().write(pcm.data(), 480, 6), 480);
  rig.engine->setAudioLost(true);
  rig.run();
  EXPECT_EQ(rig.statuses.back().state, RoomAudioBridgeState::laptop);
  EXPECT_EQ(rig.region.source(), 2u);
  rig.engine->setLink(std::nullopt, false);  // clears the lost flag
  rig.engine->setLink(7, true);
  rig.run();
  EXPECT_EQ(rig.statuses.back().state, RoomAudioBridgeState::room);
}

TEST(RoomAudioEngine, ReportsForcedOnRequestsButNotOnAnUnchangedPoll) {
  EngineRig rig;
  rig.engine->setLink(5, true);
  rig.attach(true, false, RoomAudioRoute::room);
  const size_t reports = rig.statuses.size();
  rig.request(true, RoomAudioRoute::room);
  EXPECT_EQ(rig.statuses.size(), reports + 1) << "an identical request still reports";
  rig.sched.runFor(100 * kMs);
  EXPECT_EQ(rig.statuses.size(), reports + 1) << "a poll reading the same words does not";
  rig.region.setIO(true, true);
  rig.sched.runFor(20 * kMs);
  EXPECT_EQ(rig.statuses.size(), reports + 2);
  EXPECT_EQ(rig.statuses.back(), status(RoomAudioBridgeState::room, true, true));
}

TEST(RoomAudioEngine, ANewExclusionListRestartsTheTapWithTheOwnPid) {
  EngineRig rig;
  pa::SimAudioHal::Process other;
  other.pid = 777;
  const pa::ObjectID otherObject = rig.hal.addProcess(other);
  rig.engine->setLink(5, true);
  rig.attach(true, false, RoomAudioRoute::room);
  const auto firstTaps = rig.hal.aggregates();
  ASSERT_EQ(firstTaps.size(), 1u);
  const size_t reports = rig.statuses.size();
  rig.request(true, RoomAudioRoute::room, {777});
  EXPECT_EQ(rig.statuses.size(), reports + 1);
  const auto taps = rig.hal.aggregates();
  ASSERT_EQ(taps.size(), 1u);
  EXPECT_NE(taps, firstTaps);
  std::optional<pa::TapDescription> description;
  for (pa::ObjectID id = 1; id < 1000 && !description; ++id) description = rig.hal.tapDescription(id);
  ASSERT_TRUE(description);
  EXPECT_EQ(description->processes.size(), 2u);
  EXPECT_EQ(description->processes.front(), otherObject);
}

TEST(RoomAudioEngine, DetachedInStateRoomStopsEverything) {
  EngineRig rig;
  rig.engine->setLink(5, true);
  rig.attach(true, false, RoomAudioRoute::room);
  ASSERT_EQ(rig.region.source(), 1u);
  rig.queue->sync([&] { rig.attacher->detached(); });
  EXPECT_EQ(rig.statuses.back(), status(RoomAudioBridgeState::unavailable));
  EXPECT_EQ(rig.region.source(), 0u);
  EXPECT_FALSE(rig.offered->isMapped());
  EXPECT_EQ(rig.hal.liveCounts(), pa::SimAudioHal::LiveCounts{});
  const std::vector<int16_t> pcm(480, 1000);
  EXPECT_EQ(rig.engine->roomMic().write(pcm.data(), 480, 5), 0);
}

TEST(RoomAudioEngine, ShutdownIsQuietAndFinal) {
  EngineRig rig;
  rig.engine->setLink(5, true);
  rig.attach(true, true, RoomAudioRoute::room);
  const size_t reports = rig.statuses.size();
  rig.engine->shutdown();
  EXPECT_EQ(rig.statuses.size(), reports);
  EXPECT_EQ(rig.attacher->stops, 1);
  EXPECT_EQ(rig.region.source(), 0u);
  EXPECT_FALSE(rig.offered->isMapped());
  rig.request(true, RoomAudioRoute::room);
  rig.engine->setLink(6, true);
  rig.engine->setAudioLost(true);
  rig.engine->shutdown();
  rig.run();
  EXPECT_EQ(rig.statuses.size(), reports);
  EXPECT_EQ(rig.attacher->starts, 1);
  EXPECT_EQ(rig.hal.liveCounts(), pa::SimAudioHal::LiveCounts{});
}

TEST(RoomAudioEngine, DeviceChangesRestartOnlyTheirPath) {
  EngineRig rig;
  rig.attach(true, true);
  ASSERT_EQ(rig.hal.liveCounts().runningIOProcs, 2u);
  rig.hal.setNominalRate(rig.builtInMic, 44100);
  rig.run();
  std::vector<std::string> restarts;
  for (const auto& l : rig.logs) {
    if (l.starts_with("room_audio.path_restart")) restarts.push_back(l);
  }
  EXPECT_EQ(restarts, (std::vector<std::string>{"room_audio.path_restart path=laptop-mic"}));
  EXPECT_EQ(rig.hal.liveCounts().runningIOProcs, 2u);
  // Several notifications for one change: the later ones name a replaced path and do nothing.
  rig.hal.setNominalRate(rig.builtInOut, 44100);
  rig.hal.notify(rig.builtInOut, {pa::selector::kIsAlive, pa::scope::kGlobal, 0});
  rig.run();
  restarts.clear();
  for (const auto& l : rig.logs) {
    if (l.starts_with("room_audio.path_restart")) restarts.push_back(l);
  }
  EXPECT_EQ(restarts.size(), 2u);
  EXPECT_EQ(restarts.back(), "room_audio.path_restart path=laptop-speaker");
}

TEST(RoomAudioEngine, AFailedPathIsLoggedAndTriedAgain) {
  EngineRig rig;
  rig.hal.scriptStatus(pa::SimAudioHal::Call::deviceStart, -50);
  rig.attach(true, false);
  EXPECT_NE(std::find(rig.logs.begin(), rig.logs.end(),
                      "room_audio.path_failed path=laptop-mic error=AudioDeviceStart_failed:_-50"),
            rig.logs.end());
  EXPECT_EQ(rig.hal.liveCounts().runningIOProcs, 0u);
  rig.engine->setAudioLost(true);  // any event applies the routing again
  rig.run();
  EXPECT_EQ(rig.hal.liveCounts().runningIOProcs, 1u);
}

}  // namespace
}  // namespace pontiq::audio
