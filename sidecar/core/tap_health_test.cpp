#include "sidecar/core/tap_health.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/audio/sim_audio_hal.h"

namespace sidecar::core {
namespace {

namespace pa = platform::audio;
using pa::SimAudioHal;

SidecarEvent health(bool running, uint64_t callbacks, bool output) {
  return SidecarEvent::TapHealth{running, callbacks, output};
}

TEST(TapHealthSampler, ReportsWhetherTheCallCountMoved) {
  TapHealthSampler s;
  EXPECT_EQ(s.next(0, false), health(false, 0, false));
  EXPECT_EQ(s.next(94, true), health(true, 94, true));
  EXPECT_EQ(s.next(94, true), health(false, 94, true));
  EXPECT_EQ(s.next(188, false), health(true, 188, false));

  TapHealthSampler fresh;  // a new capture: any call at all counts as running
  EXPECT_EQ(fresh.next(3, false), health(true, 3, false));

  TapHealthSampler conformance;
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(conformance.nextConformance(), health(true, i * 188, true));
}

TEST(TapHealth, ExcludedPidsAlwaysHoldTheSidecar) {
  EXPECT_EQ(tapHealthExcludedPids({7, 9, 7}, 42), (std::set<int32_t>{7, 9, 42}));
  EXPECT_EQ(tapHealthExcludedPids({}, 42), (std::set<int32_t>{42}));
  EXPECT_EQ(tapHealthExcludedPids({}), (std::set<int32_t>{static_cast<int32_t>(getpid())}));
}

TEST(TapHealth, AnyOtherProcessPlayingCountsUnlessExcluded) {
  constexpr int32_t self = 42, excluded = 77, other = 99;
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, bool>> processes;  // pid, playing
    std::set<int32_t> excluding;
    bool expected;
  };
  const Case cases[] = {
      {"only the sidecar plays", {{self, true}, {other, false}}, {self}, false},
      {"an excluded player", {{self, true}, {excluded, true}}, {self, excluded}, false},
      {"another player", {{self, true}, {excluded, true}, {other, true}}, {self, excluded}, true},
      {"an empty set counts everyone", {{self, true}}, {}, true},
      {"nobody plays", {{self, false}, {other, false}}, {self}, false},
      {"no processes", {}, {self}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimAudioHal hal;
    for (const auto& [pid, playing] : c.processes) hal.addProcess({pid, std::nullopt, false, playing, {}});
    EXPECT_EQ(anyOtherProcessOutputRunning(hal, c.excluding), c.expected);
  }
}

TEST(TapHealth, UnreadableProcessesArePassedOverAndListFailuresThrown) {
  // A playing process whose pid cannot be read.
  const std::map<uint32_t, std::optional<int32_t>> pids{{10, std::nullopt}, {11, 42}};
  auto playing = [](uint32_t) { return true; };
  auto pidOf = [&](uint32_t object) { return pids.at(object); };
  EXPECT_FALSE(anyOtherProcessOutputRunning({10, 11}, {42}, playing, pidOf));
  EXPECT_TRUE(anyOtherProcessOutputRunning({10, 11}, {7}, playing, pidOf));

  SimAudioHal hal;
  hal.addProcess({99, std::nullopt, false, true, {}});
  hal.scriptStatus(SimAudioHal::Call::getPropertyData, -1, pa::selector::kProcessPID);
  EXPECT_EQ(anyOtherProcessOutputRunning(hal, {42}), false);
  hal.scriptStatus(SimAudioHal::Call::getPropertyData, -1, pa::selector::kProcessIsRunningOutput);
  EXPECT_EQ(anyOtherProcessOutputRunning(hal, {42}), false);
  EXPECT_EQ(anyOtherProcessOutputRunning(hal, {42}), true);

  hal.scriptStatus(SimAudioHal::Call::getPropertyDataSize, -1, pa::selector::kProcessObjectList);
  EXPECT_EQ(anyOtherProcessOutputRunning(hal, {42}).error().message, "process object list size failed: -1");
  hal.scriptStatus(SimAudioHal::Call::getPropertyData, -2, pa::selector::kProcessObjectList);
  EXPECT_EQ(anyOtherProcessOutputRunning(hal, {42}).error().message, "process object list failed: -2");
}

}  // namespace
}  // namespace sidecar::core
