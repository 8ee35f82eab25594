#include "pontiq/media/audio/self_mute.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace pontiq::media {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kDay = 86'400LL * 1'000'000'000LL;
constexpr int64_t kStart = 1740819900LL * 1'000'000'000LL;

// The thirteen operations over a table of devices, with per-operation failures and a record of
// what changed, in order.
class FakeHardware final : public AudioHardware {
 public:
  struct Device {
    std::string uid;
    std::map<uint32_t, std::optional<bool>> mutes;     // settable mute elements and their reading
    std::map<uint32_t, std::optional<float>> volumes;  // settable volume elements and their reading
    std::set<uint32_t> failSet;
  };
  std::map<AudioDeviceID, Device> devices;
  std::optional<AudioDeviceID> defaultInput;
  std::vector<std::string> calls;
  std::set<uint64_t> liveTaps;
  uint64_t nextTap = 1;
  int failTaps = 0;
  std::function<void()> inputHandler, outputHandler;
  bool refuseListeners = false;
  std::function<void()> beforeChange;  // runs before any setting or tap changes

  std::optional<AudioDeviceID> defaultInputDevice() override { return defaultInput; }
  std::optional<std::string> uid(AudioDeviceID d) override {
    const auto it = devices.find(d);
    return it == devices.end() ? std::nullopt : std::optional(it->second.uid);
  }
  std::optional<AudioDeviceID> device(const std::string& u) override {
    for (const auto& [id, d] : devices) {
      if (d.uid == u) return id;
    }
    return std::nullopt;
  }
  std::vector<uint32_t> inputMuteElements(AudioDeviceID d) override { return keys(devices.at(d).mutes); }
  std::vector<uint32_t> inputVolumeElements(AudioDeviceID d) override { return keys(devices.at(d).volumes); }
  std::optional<bool> inputMute(AudioDeviceID d, uint32_t e) override {
    const auto& m = devices.at(d).mutes;
    return m.contains(e) ? m.at(e) : std::nullopt;
  }
  std::optional<float> inputVolume(AudioDeviceID d, uint32_t e) override {
    const auto& m = devices.at(d).volumes;
    return m.contains(e) ? m.at(e) : std::nullopt;
  }
  std::expected<void, AudioHardwareError> setInputMute(bool on, AudioDeviceID d, uint32_t e) override {
    if (beforeChange) beforeChange();
    if (devices.at(d).failSet.contains(e)) return std::unexpected(AudioHardwareError{"set input mute", -1});
    devices.at(d).mutes[e] = on;
    calls.push_back("mute " + devices.at(d).uid + " " + std::to_string(e) + (on ? " on" : " off"));
    return {};
  }
  std::expected<void, AudioHardwareError> setInputVolume(float v, AudioDeviceID d, uint32_t e) override {
    if (beforeChange) beforeChange();
    if (devices.at(d).failSet.contains(e)) return std::unexpected(AudioHardwareError{"set input volume", -1});
    devices.at(d).volumes[e] = v;
    std::ostringstream s;
    s << "volume " << devices.at(d).uid << " " << e << " " << v;
    calls.push_back(s.str());
    return {};
  }
  std::expected<TapHandle, AudioHardwareError> createMutedGlobalTap(const std::vector<int32_t>& pids) override {
    if (beforeChange) beforeChange();
    if (failTaps > 0) {
      --failTaps;
      return std::unexpected(AudioHardwareError{"AudioHardwareCreateProcessTap", 1852797029});
    }
    std::string text = "tap+";
    for (const int32_t p : pids) text += " " + std::to_string(p);
    calls.push_back(text);
    liveTaps.insert(nextTap);
    return TapHandle{nextTap++};
  }
  void destroyTap(TapHandle t) override {
    calls.push_back("tap- " + std::to_string(t.id));
    liveTaps.erase(t.id);
  }
  std::shared_ptr<ListenerToken> onDefaultInputChange(std::function<void()> h) override {
    if (refuseListeners) return nullptr;
    inputHandler = std::move(h);
    return std::make_shared<ListenerToken>([this] {
      calls.push_back("unlisten input");
      inputHandler = nullptr;
    });
  }
  std::shared_ptr<ListenerToken> onDefaultOutputChange(std::function<void()> h) override {
    if (refuseListeners) return nullptr;
    outputHandler = std::move(h);
    return std::make_shared<ListenerToken>([this] {
      calls.push_back("unlisten output");
      outputHandler = nullptr;
    });
  }

 private:
  template <typename M>
  static std::vector<uint32_t> keys(const M& m) {
    std::vector<uint32_t> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  }
};

class SelfMuteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("self_mute_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    hw_ = std::make_shared<FakeHardware>();
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  std::string markerPath() const { return (dir_ / "marker.json").string(); }
  std::shared_ptr<SelfMute> make(std::optional<std::string> path = std::nullopt) {
    auto m = SelfMute::make(
        path.value_or(markerPath()), hw_, [this](std::string_view l) { logs_.emplace_back(l); }, clock_);
    m->setOnChange([this](const AudioMuteStatus& s) { changes_.push_back(s); });
    return m;
  }
  MarkerStore::Loaded loaded() const { return MarkerStore(markerPath()).load(); }
  MuteMarker marker() const { return std::get<MuteMarker>(loaded()); }
  bool logged(const std::string& line) const { return std::find(logs_.begin(), logs_.end(), line) != logs_.end(); }
  void addMic(AudioDeviceID id, FakeHardware::Device d) { hw_->devices[id] = std::move(d); }

  fs::path dir_;
  std::shared_ptr<FakeHardware> hw_;
  tal::base::ManualClock clock_{0, kStart};
  std::vector<std::string> logs_;
  std::vector<AudioMuteStatus> changes_;
};

TEST_F(SelfMuteTest, MuteRecordsBeforeChangingAndSwitchesEveryMuteOn) {
  addMic(10, {"mic/a", {{1, false}, {2, true}}, {}, {}});
  hw_->defaultInput = 10;
  bool markerSeenFirst = true;
  hw_->beforeChange = [&] { markerSeenFirst = markerSeenFirst && fs::exists(markerPath()); };
  const auto selfMute = make();
  EXPECT_EQ(selfMute->status(), (AudioMuteStatus{false, false, false}));
  const auto status = selfMute->mute({7, 3, 7});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (AudioMuteStatus{true, true, true}));
  EXPECT_TRUE(markerSeenFirst);
  EXPECT_EQ(hw_->calls, (std::vector<std::string>{"mute mic/a 1 on", "mute mic/a 2 on", "tap+ 3 7"}));
  const MuteMarker m = marker();
  EXPECT_TRUE(m.speakerTap);
  EXPECT_EQ(m.devices, (std::vector<MarkerDevice>{{"mic/a", {{1, false, std::nullopt}, {2, true, std::nullopt}}}}));
  EXPECT_EQ(m.writtenAt, "2025-03-01T09:05:00Z");
  EXPECT_TRUE(logged("room_link.audio_mute mic=mute speaker=tap devices=1"));
  EXPECT_EQ(changes_, std::vector<AudioMuteStatus>{*status});
}

TEST_F(SelfMuteTest, AnUnreadableMuteFallsBackToVolumes) {
  addMic(10, {"mic", {{1, false}, {2, std::nullopt}}, {{1, 0.6f}, {2, 0.4f}}, {}});
  hw_->defaultInput = 10;
  ASSERT_TRUE(make()->mute({}));
  EXPECT_EQ(marker().devices[0].elements,
            (std::vector<MarkerElement>{{1, std::nullopt, 0.6f}, {2, std::nullopt, 0.4f}}));
  EXPECT_TRUE(logged("room_link.audio_mute mic=volume speaker=tap devices=1"));
  EXPECT_EQ(hw_->devices[10].volumes[1], 0.0f);
}

TEST_F(SelfMuteTest, NoDefaultInputOrNothingSettableStillWritesAndTaps) {
  const auto selfMute = make();
  const auto status = selfMute->mute({});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (AudioMuteStatus{false, true, true}));
  EXPECT_TRUE(logged("room_link.audio_mic_skipped reason=no-default-input"));
  EXPECT_TRUE(logged("room_link.audio_mute mic=none speaker=tap devices=0"));
  EXPECT_TRUE(marker().devices.empty());

  addMic(11, {"bare", {}, {}, {}});
  hw_->defaultInput = 11;
  ASSERT_TRUE(selfMute->mute({}));
  EXPECT_TRUE(logged("room_link.audio_mic_skipped reason=no-settable-mute-or-volume"));
}

TEST_F(SelfMuteTest, ARefusedMarkerChangesNothing) {
  addMic(10, {"mic", {{0, false}}, {}, {}});
  hw_->defaultInput = 10;
  // A file where the marker's directory belongs.
  std::ofstream(dir_ / "blocked") << "x";
  const std::string blocked = (dir_ / "blocked" / "marker.json").string();
  const auto selfMute = make(blocked);
  const auto refused = selfMute->mute({1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().operation, "mkdir");
  EXPECT_TRUE(hw_->calls.empty());
  EXPECT_TRUE(hw_->liveTaps.empty());
  EXPECT_FALSE(hw_->inputHandler);
  EXPECT_TRUE(changes_.empty());
  EXPECT_EQ(logs_.back().rfind("room_link.audio_mute_refused reason=marker-write error=marker-mkdir-failed--errno-", 0),
            0u);
  // The new entry is gone again: once the file can be written, the values read now are recorded.
  fs::remove(dir_ / "blocked");
  hw_->devices[10].mutes[0] = true;
  ASSERT_TRUE(selfMute->mute({1}));
  EXPECT_EQ(std::get<MuteMarker>(MarkerStore(blocked).load()).devices,
            (std::vector<MarkerDevice>{{"mic", {{0, true, std::nullopt}}}}));
}

// A FIFO, a socket and (as root) a device node given as the marker: the mute is refused as for any
// marker that cannot be written, and neither a restore nor the one-shot run deletes the node.
TEST_F(SelfMuteTest, ANodeThatIsNoFileRefusesTheMuteAndOutlivesEveryRestore) {
  struct Node {
    const char* name;
    mode_t type;
    std::function<bool(const std::string&)> make;
  };
  const std::vector<Node> nodes = {
      {"fifo", S_IFIFO, [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"socket", S_IFSOCK,
       [](const std::string& p) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
         const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
         ::close(fd);
         return bound;
       }},
      {"device", S_IFCHR,
       [](const std::string& p) {
         return ::geteuid() == 0 && ::mknod(p.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
       }},
  };
  addMic(10, {"mic", {{0, false}}, {}, {}});
  hw_->defaultInput = 10;
  const auto sameNode = [](const std::string& p, mode_t type) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
  };
  for (const auto& node : nodes) {
    SCOPED_TRACE(node.name);
    const std::string path = (dir_ / node.name).string();
    if (!node.make(path)) {
      EXPECT_STREQ(node.name, "device") << "only a device node may be out of reach (root makes it)";
      continue;
    }
    logs_.clear();
    const auto selfMute = make(path);
    const auto refused = selfMute->mute({1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (MarkerError{"rename", EPERM}));
    EXPECT_TRUE(logged("room_link.audio_mute_refused reason=marker-write error=marker-rename-failed--errno-1"));
    EXPECT_TRUE(hw_->calls.empty());
    EXPECT_TRUE(hw_->liveTaps.empty());
    EXPECT_TRUE(sameNode(path, node.type));

    selfMute->restore();
    EXPECT_TRUE(logged("room_link.audio_marker_update_failed error=marker-unlink-failed--errno-1"));
    EXPECT_TRUE(sameNode(path, node.type));
    EXPECT_FALSE(SelfMute::restoreFromMarker(
        path, *hw_, [](std::string_view) {}, kStart));
    EXPECT_TRUE(sameNode(path, node.type));
    EXPECT_TRUE(hw_->calls.empty());
  }
}

TEST_F(SelfMuteTest, TapKeptForTheSamePidsAndReplacedNewFirstForOthers) {
  const auto selfMute = make();
  ASSERT_TRUE(selfMute->mute({5, 2}));
  ASSERT_TRUE(selfMute->mute({2, 5, 5}));
  EXPECT_EQ(hw_->calls, (std::vector<std::string>{"tap+ 2 5"}));
  ASSERT_TRUE(selfMute->mute({9}));
  EXPECT_EQ(hw_->calls, (std::vector<std::string>{"tap+ 2 5", "tap+ 9", "tap- 1"}));
  hw_->failTaps = 1;
  const auto status = selfMute->mute({4});
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->speakerMuted);  // the older tap stays
  EXPECT_TRUE(logged("room_link.audio_tap_failed error=AudioHardwareCreateProcessTap-failed--1852797029"));
}

TEST_F(SelfMuteTest, AFailedTapStillMutesAndTheMarkerSaysSpeakerTap) {
  hw_->failTaps = 1;
  const auto status = make()->mute({});
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->speakerMuted);
  EXPECT_TRUE(marker().speakerTap);
}

TEST_F(SelfMuteTest, FollowsTheDefaultDevicesWhileMuted) {
  addMic(10, {"a", {{0, false}}, {}, {}});
  addMic(20, {"b", {}, {{0, 0.5f}}, {}});
  hw_->defaultInput = 10;
  const auto selfMute = make();
  ASSERT_TRUE(selfMute->mute({1}));
  changes_.clear();
  hw_->calls.clear();

  hw_->defaultInput = 20;
  hw_->inputHandler();
  EXPECT_EQ(hw_->calls, (std::vector<std::string>{"volume b 0 0"}));
  EXPECT_EQ(marker().devices.size(), 2u);
  EXPECT_TRUE(logged("room_link.audio_mute_input trigger=default-input path=volume devices=2"));
  EXPECT_EQ(changes_.size(), 1u);

  // Back to a device recorded before, unchanged: nothing happens and nothing is reported.
  hw_->defaultInput = 10;
  hw_->inputHandler();
  EXPECT_EQ(changes_.size(), 1u);

  hw_->outputHandler();
  EXPECT_EQ(hw_->calls, (std::vector<std::string>{"volume b 0 0", "tap+ 1", "tap- 1"}));
  EXPECT_TRUE(logged("room_link.audio_tap_rebuilt trigger=default-output"));
  hw_->failTaps = 1;
  hw_->outputHandler();
  EXPECT_TRUE(
      logged("room_link.audio_tap_rebuild_failed trigger=default-output "
             "error=AudioHardwareCreateProcessTap-failed--1852797029"));
  EXPECT_EQ(hw_->liveTaps, (std::set<uint64_t>{2}));
  EXPECT_EQ(changes_.size(), 3u);
  EXPECT_TRUE(changes_.back().speakerMuted);

  // Shutdown: speakers back, microphone and marker kept, and no more following.
  selfMute->releaseTapKeepingMarker();
  EXPECT_TRUE(hw_->liveTaps.empty());
  EXPECT_TRUE(logged("room_link.audio_release speaker=back mic_muted=true marker=true"));
  EXPECT_EQ(hw_->devices[20].volumes[0], 0.0f);
  EXPECT_TRUE(fs::exists(markerPath()));
}

TEST_F(SelfMuteTest, MicrophoneRuleOnVolumesAndUnpluggedDevices) {
  addMic(10, {"v", {}, {{0, 0.5f}}, {}});
  hw_->defaultInput = 10;
  const auto selfMute = make();
  ASSERT_TRUE(selfMute->mute({}));
  for (const auto& [level, muted] : std::vector<std::pair<float, bool>>{{0.0005f, true}, {0.002f, false}}) {
    hw_->devices[10].volumes[0] = level;
    selfMute->releaseTapKeepingMarker();
    EXPECT_EQ(selfMute->status().micMuted, muted) << level;
  }
  hw_->devices[10].volumes[0] = 0;
  hw_->devices.erase(10);
  selfMute->releaseTapKeepingMarker();
  EXPECT_FALSE(selfMute->status().micMuted);
}

TEST_F(SelfMuteTest, ALeftoverMarkerIsAdoptedAndItsValuesKept) {
  addMic(10, {"mic", {{1, true}, {2, true}}, {}, {}});
  hw_->defaultInput = 10;
  // An earlier run recorded element 1 as off before muting it; "mic" twice: the first wins.
  ASSERT_TRUE(MarkerStore(markerPath())
                  .write(MuteMarker::make({{"mic", {{1, false, std::nullopt}}},
                                           {"mic", {{1, true, std::nullopt}}},
                                           {"gone", {{MarkerElement::everyElement, true, std::nullopt}}}},
                                          true, kStart - kDay)));
  ASSERT_TRUE(make()->mute({}));
  EXPECT_TRUE(logged("room_link.audio_marker_adopted devices=3"));
  EXPECT_EQ(marker().devices,
            (std::vector<MarkerDevice>{{"mic", {{1, false, std::nullopt}, {2, true, std::nullopt}}},
                                       {"gone", {{MarkerElement::everyElement, true, std::nullopt}}}}));
}

// An older marker may name a device without any value to give back: silencing it then would
// leave the microphone silent for good, since the restore has nothing to put back.
TEST_F(SelfMuteTest, AnAdoptedEntryWithoutValuesIsNotSilenced) {
  addMic(10, {"old", {}, {{0, 0.7f}}, {}});
  hw_->defaultInput = 10;
  std::ofstream(markerPath()) << R"({"devices":[{"uid":"old"}],"speaker_tap":true,"version":1,)"
                                 R"("written_at":"2025-03-01T09:05:00Z"})";
  const auto selfMute = make();
  ASSERT_TRUE(selfMute->mute({}));
  selfMute->restore();
  EXPECT_EQ(hw_->devices[10].volumes[0], 0.7f);
  EXPECT_EQ(std::count_if(hw_->calls.begin(), hw_->calls.end(),
                          [](const std::string& c) { return c.starts_with("volume "); }),
            0);
}

TEST_F(SelfMuteTest, AnUnreadableLeftoverIsSetAsideAndTheMuteGoesOn) {
  std::ofstream(markerPath()) << "{not json";
  ASSERT_TRUE(make()->mute({}));
  EXPECT_TRUE(logged("room_link.audio_marker_unreadable reason=json action=set-aside"));
  EXPECT_TRUE(fs::exists(markerPath() + ".unreadable"));
}

TEST_F(SelfMuteTest, AChangeHandlerMayReadTheStatus) {
  const auto selfMute = make();
  std::optional<AudioMuteStatus> seen;
  selfMute->setOnChange([&](const AudioMuteStatus&) { seen = selfMute->status(); });
  ASSERT_TRUE(selfMute->mute({}));
  EXPECT_TRUE(seen);
}

// --- restore ---------------------------------------------------------------------------------

TEST_F(SelfMuteTest, RestoreWithNothingRecorded) {
  const auto status = make()->restore();
  EXPECT_EQ(status, (AudioMuteStatus{false, false, false}));
  EXPECT_TRUE(logged("room_link.audio_restore restored=0 kept_by_person=0 absent=0 expired=0 failed=0"));
  EXPECT_FALSE(fs::exists(markerPath()));
}

TEST_F(SelfMuteTest, ElementRules) {
  struct Case {
    const char* name;
    MarkerElement recorded;
    std::optional<bool> mute;  // the element's state at restore
    std::optional<float> volume;
    std::string counters;
    std::optional<bool> muteAfter;
    std::optional<float> volumeAfter;
  };
  const std::vector<Case> cases = {
      {"muted by us", {0, false, std::nullopt}, true, {}, "restored=1 kept_by_person=0", false, {}},
      {"unmuted by hand", {0, false, std::nullopt}, false, {}, "restored=0 kept_by_person=1", false, {}},
      {"muted before", {0, true, std::nullopt}, true, {}, "restored=1 kept_by_person=0", true, {}},
      {"unreadable switch", {0, false, std::nullopt}, std::nullopt, {}, "restored=0 kept_by_person=1", {}, {}},
      {"volume back", {0, std::nullopt, 0.6f}, {}, 0.0f, "restored=1 kept_by_person=0", {}, 0.6f},
      {"raised by hand", {0, std::nullopt, 0.6f}, {}, 0.3f, "restored=0 kept_by_person=1", {}, 0.3f},
      {"silent before", {0, std::nullopt, 0.0f}, {}, 0.0f, "restored=1 kept_by_person=0", {}, 0.0f},
      {"no recorded value", {0, std::nullopt, std::nullopt}, {}, 0.0f, "restored=0 kept_by_person=1", {}, 0.0f},
  };
  for (const auto& c : cases) {
    FakeHardware hw;
    FakeHardware::Device d{"m", {}, {}, {}};
    if (c.recorded.mute) d.mutes[0] = c.mute;
    if (!c.recorded.mute) d.volumes[0] = c.volume;
    hw.devices[1] = d;
    std::vector<std::string> logs;
    const auto left = SelfMute::restoreDevices(
        {{"m", {c.recorded}}}, kStart, hw, [&](std::string_view l) { logs.emplace_back(l); }, kStart);
    EXPECT_TRUE(left.empty()) << c.name;
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0], "room_link.audio_restore " + c.counters + " absent=0 expired=0 failed=0") << c.name;
    if (c.recorded.mute) {
      EXPECT_EQ(hw.devices[1].mutes[0], c.muteAfter) << c.name;
    } else {
      EXPECT_EQ(hw.devices[1].volumes[0], c.volumeAfter) << c.name;
    }
  }
}

TEST_F(SelfMuteTest, AFailedSetKeepsOnlyThatElementWithTheOldTime) {
  addMic(10, {"m", {}, {{1, 0.5f}, {2, 0.7f}}, {2}});
  hw_->defaultInput = 10;
  const auto selfMute = make();
  ASSERT_TRUE(selfMute->mute({}));
  // The failing element was never silenced; silence it by hand so the rule wants to put it back.
  hw_->devices[10].volumes[2] = 0;
  clock_.advance(kDay);
  const auto status = selfMute->restore();
  EXPECT_TRUE(logged("room_link.audio_restore restored=1 kept_by_person=0 absent=0 expired=0 failed=1"));
  const MuteMarker m = marker();
  EXPECT_EQ(m.devices, (std::vector<MarkerDevice>{{"m", {{2, std::nullopt, 0.7f}}}}));
  EXPECT_EQ(m.writtenAt, "2025-03-01T09:05:00Z");
  EXPECT_FALSE(m.speakerTap);
  EXPECT_TRUE(status.marker);
}

TEST_F(SelfMuteTest, AbsentDevicesAreKeptFor30Days) {
  for (const auto& [age, expired] : std::vector<std::pair<int64_t, bool>>{{29 * kDay, false}, {31 * kDay, true}}) {
    hw_->devices.clear();
    ASSERT_TRUE(MarkerStore(markerPath()).write(MuteMarker::make({{"away", {{0, true, std::nullopt}}}}, true, kStart)));
    clock_.setWall(kStart + age);
    const auto status = make()->restore();
    EXPECT_EQ(status.marker, !expired);
    EXPECT_TRUE(logged(expired ? "room_link.audio_restore restored=0 kept_by_person=0 absent=0 expired=1 failed=0"
                               : "room_link.audio_restore restored=0 kept_by_person=0 absent=1 expired=0 failed=0"));
    if (!expired) {
      EXPECT_EQ(marker().writtenAt, "2025-03-01T09:05:00Z");
    }
  }
}

TEST_F(SelfMuteTest, AnUnknownWrittenTimeNeverExpiresAndIsRenewed) {
  std::ofstream(markerPath()) << R"({"devices":[{"uid":"away"}],"speaker_tap":true,"version":1,"written_at":"?"})";
  clock_.setWall(kStart + 400 * kDay);
  EXPECT_TRUE(SelfMute::restoreFromMarker(
      markerPath(), *hw_, [this](std::string_view l) { logs_.emplace_back(l); }, clock_.wallNanos()));
  EXPECT_TRUE(logged("room_link.audio_restore restored=0 kept_by_person=0 absent=1 expired=0 failed=0"));
  const MuteMarker m = marker();
  EXPECT_EQ(m.version, 2);
  EXPECT_EQ(m.writtenAt, formatMarkerTime(kStart + 400 * kDay));
}

// Written times far outside the clock's range still age the entries: ancient ones expire, future
// ones do not.
TEST_F(SelfMuteTest, WrittenTimesAtTheEndsOfTheCalendar) {
  for (const auto& [writtenAt, expired] : std::vector<std::pair<std::string, bool>>{
           {"0001-01-01T00:00:00Z", true}, {"1600-06-01T00:00:00Z", true}, {"9999-12-31T23:59:59Z", false}}) {
    logs_.clear();
    std::ofstream(markerPath()) << R"({"devices":[{"uid":"away"}],"speaker_tap":true,"version":2,"written_at":")"
                                << writtenAt << R"("})";
    EXPECT_TRUE(SelfMute::restoreFromMarker(
        markerPath(), *hw_, [this](std::string_view l) { logs_.emplace_back(l); }, kStart))
        << writtenAt;
    EXPECT_TRUE(logged(expired ? "room_link.audio_restore restored=0 kept_by_person=0 absent=0 expired=1 failed=0"
                               : "room_link.audio_restore restored=0 kept_by_person=0 absent=1 expired=0 failed=0"))
        << writtenAt;
    EXPECT_EQ(fs::exists(markerPath()), !expired) << writtenAt;
  }
}

TEST_F(SelfMuteTest, OneShotRunWithoutOrWithAnUnreadableMarker) {
  const SelfMute::Log log = [this](std::string_view l) { logs_.emplace_back(l); };
  EXPECT_FALSE(SelfMute::restoreFromMarker(markerPath(), *hw_, log, kStart));
  EXPECT_TRUE(logs_.empty());
  std::ofstream(markerPath()) << R"({"devices":[],"speaker_tap":false,"version":7,"written_at":"x"})";
  EXPECT_FALSE(SelfMute::restoreFromMarker(markerPath(), *hw_, log, kStart));
  EXPECT_EQ(logs_, (std::vector<std::string>{"room_link.audio_marker_unreadable reason=version-7 action=set-aside"}));
  EXPECT_TRUE(fs::exists(markerPath() + ".unreadable"));
  EXPECT_FALSE(fs::exists(markerPath()));
}

TEST_F(SelfMuteTest, AVersion1EntryMeetsTwoMutedElements) {
  addMic(10, {"old", {{1, true}, {2, true}}, {}, {}});
  std::ofstream(markerPath()) << R"({"devices":[{"uid":"old","mute":false}],"speaker_tap":true,"version":1,)"
                                 R"("written_at":"2025-03-01T09:05:00Z"})";
  EXPECT_TRUE(SelfMute::restoreFromMarker(
      markerPath(), *hw_, [this](std::string_view l) { logs_.emplace_back(l); }, kStart));
  EXPECT_TRUE(logged("room_link.audio_restore restored=2 kept_by_person=0 absent=0 expired=0 failed=0"));
  EXPECT_EQ(hw_->calls, (std::vector<std::string>{"mute old 1 off", "mute old 2 off"}));
  EXPECT_FALSE(fs::exists(markerPath()));
}

TEST_F(SelfMuteTest, RestoreWhileMutedDropsTheTapBeforeTouchingInputs) {
  addMic(10, {"mic", {{0, false}}, {}, {}});
  hw_->defaultInput = 10;
  const auto selfMute = make();
  ASSERT_TRUE(selfMute->mute({}));
  hw_->calls.clear();
  const auto input = hw_->inputHandler;
  const auto status = selfMute->restore();
  EXPECT_EQ(hw_->calls, (std::vector<std::string>{"unlisten input", "unlisten output", "tap- 1", "mute mic 0 off"}));
  EXPECT_EQ(status, (AudioMuteStatus{false, false, false}));
  EXPECT_FALSE(fs::exists(markerPath()));
  // A default-device change that arrives late finds nothing to follow.
  addMic(20, {"other", {{0, false}}, {}, {}});
  hw_->defaultInput = 20;
  input();
  EXPECT_EQ(hw_->calls.size(), 4u);
}

TEST_F(SelfMuteTest, AnEntryStillOwedIsCompletedNotReplaced) {
  addMic(10, {"mic", {{1, false}}, {}, {1}});
  hw_->defaultInput = 10;
  const auto selfMute = make();
  ASSERT_TRUE(selfMute->mute({}));   // element 1 cannot be set: it stays as it was
  hw_->devices[10].mutes[1] = true;  // the person mutes it by hand
  hw_->devices[10].failSet.clear();
  hw_->devices[10].failSet.insert(1);
  selfMute->restore();  // the unmute fails: element 1 stays owed with its old value
  hw_->devices[10].failSet.clear();
  hw_->devices[10].mutes[2] = std::nullopt;  // a new element that cannot be read
  ASSERT_TRUE(selfMute->mute({}));
  EXPECT_TRUE(logged("room_link.audio_mic_partial reason=unreadable-element skipped=1"));
  EXPECT_EQ(marker().devices, (std::vector<MarkerDevice>{{"mic", {{1, false, std::nullopt}}}}));
}

}  // namespace
}  // namespace pontiq::media
