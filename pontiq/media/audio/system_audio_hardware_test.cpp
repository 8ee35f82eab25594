#include "pontiq/media/audio/system_audio_hardware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>

#include "platform/audio/property_bytes.h"
#include "platform/audio/sim_audio_hal.h"

namespace pontiq::media {
namespace {

namespace hal = platform::audio;
using Sim = hal::SimAudioHal;

class SystemAudioHardwareTest : public ::testing::Test {
 protected:
  SystemAudioHardwareTest()
      : sim_(std::make_shared<Sim>()), hw_(sim_, [this](std::string_view l) { logs_.emplace_back(l); }) {}

  hal::ObjectID mic(uint32_t channels, const std::vector<uint32_t>& muteElements) {
    Sim::Device d;
    d.uid = "mic" + std::to_string(channels);
    d.inputChannels = channels;
    const auto id = sim_->addDevice(d);
    for (const uint32_t e : muteElements) {
      sim_->setProperty(id, {hal::selector::kMute, hal::scope::kInput, e}, hal::bytesOf(uint32_t{0}));
    }
    return id;
  }
  hal::ObjectID speakers() {
    Sim::Device d;
    d.uid = "speakers";
    const auto id = sim_->addDevice(d);
    sim_->setDefaultDevice(hal::scope::kOutput, id);
    return id;
  }

  std::shared_ptr<Sim> sim_;
  std::vector<std::string> logs_;
  SystemAudioHardware hw_;
};

TEST_F(SystemAudioHardwareTest, SettableElementsAreTheMainOneAllChannelsOrNone) {
  std::vector<uint32_t> all80;
  for (uint32_t e = 1; e <= 80; ++e) all80.push_back(e);
  std::vector<uint32_t> first64(all80.begin(), all80.begin() + 64);
  const auto main = mic(2, {0, 1, 2});
  const auto channels = mic(3, {1, 2, 3});
  const auto wide = mic(80, all80);
  const auto none = mic(0, {0 + 1});
  EXPECT_EQ(hw_.inputMuteElements(main), (std::vector<uint32_t>{0}));
  EXPECT_EQ(hw_.inputMuteElements(channels), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(hw_.inputMuteElements(wide), first64);
  EXPECT_EQ(hw_.inputMuteElements(none), std::vector<uint32_t>{});
  EXPECT_EQ(hw_.inputVolumeElements(main), std::vector<uint32_t>{});
  sim_->setSettable(channels, {hal::selector::kMute, hal::scope::kInput, 2}, false);
  EXPECT_EQ(hw_.inputMuteElements(channels), std::vector<uint32_t>{});
  // A main element that is there but not settable gives way to the channels.
  sim_->setSettable(main, {hal::selector::kMute, hal::scope::kInput, 0}, false);
  EXPECT_EQ(hw_.inputMuteElements(main), (std::vector<uint32_t>{1, 2}));
  // Asking fails for the main element and then for a channel.
  sim_->scriptStatus(Sim::Call::isPropertySettable, hal::status::kUnknownProperty, std::nullopt, 2);
  EXPECT_EQ(hw_.inputMuteElements(main), std::vector<uint32_t>{});
}

TEST_F(SystemAudioHardwareTest, ReadsAndWritesMuteAndClampedVolume) {
  const auto id = mic(1, {0});
  sim_->setProperty(id, {hal::selector::kVolumeScalar, hal::scope::kInput, 0}, hal::bytesOf(0.5f));
  EXPECT_EQ(hw_.uid(id), "mic1");
  EXPECT_EQ(hw_.device("mic1"), id);
  EXPECT_FALSE(hw_.device("nope"));
  EXPECT_EQ(hw_.inputMute(id, 0), false);
  ASSERT_TRUE(hw_.setInputMute(true, id, 0));
  EXPECT_EQ(hw_.inputMute(id, 0), true);
  EXPECT_FALSE(hw_.inputMute(id, 5));
  for (const auto& [given, stored] : std::vector<std::pair<float, float>>{{1.5f, 1.0f}, {-0.2f, 0.0f}, {0.3f, 0.3f}}) {
    ASSERT_TRUE(hw_.setInputVolume(given, id, 0));
    EXPECT_EQ(hw_.inputVolume(id, 0), stored) << given;
  }
  sim_->scriptStatus(Sim::Call::setPropertyData, -50);
  const auto failed = hw_.setInputVolume(0, id, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().description(), "set input volume failed: -50");
  EXPECT_FALSE(hw_.setInputMute(true, id, 9));
  EXPECT_FALSE(hw_.defaultInputDevice());
  sim_->setDefaultDevice(hal::scope::kInput, id);
  EXPECT_EQ(hw_.defaultInputDevice(), id);
}

TEST_F(SystemAudioHardwareTest, TapIsAStereoMutedPrivateTapOnAnAggregateOfTheDefaultOutput) {
  speakers();
  Sim::Process p;
  p.pid = 41;
  const auto proc = sim_->addProcess(p);
  const auto tap = hw_.createMutedGlobalTap({41, 42, 43});
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->id, 1u);
  EXPECT_EQ(logs_, (std::vector<std::string>{"room_link.audio_tap_exclude unresolved=2 resolved=1"}));
  const auto aggregates = sim_->aggregates();
  ASSERT_EQ(aggregates.size(), 1u);
  const auto agg = *sim_->aggregateDescription(aggregates[0]);
  EXPECT_EQ(agg.name, "talvane-pontiq-self-mute");
  EXPECT_EQ(agg.uid.rfind("lab.talvane.pontiq.self-mute.", 0), 0u);
  EXPECT_EQ(agg.master, "speakers");
  EXPECT_EQ(agg.subdevices, std::vector<std::string>{"speakers"});
  EXPECT_TRUE(agg.isPrivate && agg.tapAutoStart && !agg.stacked);
  ASSERT_EQ(agg.taps.size(), 1u);
  EXPECT_TRUE(agg.taps[0].drift);
  EXPECT_EQ(sim_->liveCounts(), (Sim::LiveCounts{1, 1, 1, 1, 0}));

  ASSERT_TRUE(hw_.createMutedGlobalTap({}));
  EXPECT_EQ(logs_.size(), 1u);  // nothing to resolve, nothing logged
  (void)proc;
  hw_.destroyTap(*tap);
  hw_.destroyTap(*tap);
  EXPECT_EQ(sim_->liveCounts(), (Sim::LiveCounts{1, 1, 1, 1, 0}));
}

TEST_F(SystemAudioHardwareTest, EveryFailedTapStepUndoesTheEarlierOnesAndTakesNoId) {
  speakers();
  struct Case {
    Sim::Call call;
    std::string description;
  };
  const std::vector<Case> cases = {
      {Sim::Call::createProcessTap, "AudioHardwareCreateProcessTap failed: -50"},
      {Sim::Call::createAggregateDevice, "AudioHardwareCreateAggregateDevice failed: -50"},
      {Sim::Call::createIOProcID, "AudioDeviceCreateIOProcIDWithBlock failed: -50"},
      {Sim::Call::deviceStart, "AudioDeviceStart failed: -50"},
  };
  for (const auto& c : cases) {
    sim_->scriptStatus(c.call, -50);
    const auto tap = hw_.createMutedGlobalTap({});
    ASSERT_FALSE(tap);
    EXPECT_EQ(tap.error().description(), c.description);
    EXPECT_EQ(sim_->liveCounts(), Sim::LiveCounts{}) << c.description;
  }
  const auto made = hw_.createMutedGlobalTap({});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->id, 1u);
}

TEST_F(SystemAudioHardwareTest, NoDefaultOutputLeavesNoTap) {
  const auto tap = hw_.createMutedGlobalTap({});
  ASSERT_FALSE(tap);
  EXPECT_EQ(tap.error(), (AudioHardwareError{"default output device", 560227702}));
  EXPECT_EQ(tap.error().description(), "default output device failed: 560227702");
  EXPECT_EQ(sim_->liveCounts(), Sim::LiveCounts{});
}

TEST_F(SystemAudioHardwareTest, ListenersRunOnTheirQueueAndCancelOnce) {
  std::promise<void> fired;
  auto token = hw_.onDefaultInputChange([&] { fired.set_value(); });
  ASSERT_TRUE(token);
  EXPECT_EQ(sim_->liveCounts().listeners, 1u);
  sim_->notify(hal::kSystemObject, {hal::selector::kDefaultInputDevice, hal::scope::kGlobal, 0});
  EXPECT_EQ(fired.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  token->cancel();
  token->cancel();
  EXPECT_EQ(sim_->liveCounts().listeners, 0u);
  EXPECT_EQ(sim_->callCount(Sim::Call::removePropertyListener), 1u);

  sim_->scriptStatus(Sim::Call::addPropertyListener, -50);
  EXPECT_FALSE(hw_.onDefaultOutputChange([] {}));
  EXPECT_EQ(logs_.back(), "room_link.audio_listener_failed selector=1682929012");
  sim_->scriptStatus(Sim::Call::addPropertyListener, -50);
  EXPECT_FALSE(hw_.onDefaultInputChange([] {}));
  EXPECT_EQ(logs_.back(), "room_link.audio_listener_failed selector=1682533920");
}

}  // namespace
}  // namespace pontiq::media
