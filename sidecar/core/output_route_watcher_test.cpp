#include "sidecar/core/output_route_watcher.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "base/executor.h"
#include "platform/audio/sim_audio_hal.h"
#include "sidecar/core/audio_access.h"

namespace sidecar::core {
namespace {

namespace pa = platform::audio;

// Scripted hardware: data-source codes per device, and the listeners registered on each.
struct ScriptedRoutes {
  std::map<uint32_t, uint32_t> codes;  // absent: the read fails
  std::map<uint32_t, std::vector<OutputRouteCoreAudio::Block>> listeners;
  std::vector<std::string> calls;

  OutputRouteCoreAudio ops() {
    OutputRouteCoreAudio o;
    o.addListener = [this](uint32_t d, const pa::PropertyAddress& a, OutputRouteCoreAudio::Block b) {
      EXPECT_EQ(a, (pa::PropertyAddress{pa::selector::kDataSource, pa::scope::kOutput, 0}));
      calls.push_back("add " + std::to_string(d));
      listeners[d].push_back(std::move(b));
    };
    o.removeListener = [this](uint32_t d, const pa::PropertyAddress&, OutputRouteCoreAudio::Block b) {
      calls.push_back("remove " + std::to_string(d));
      auto& v = listeners[d];
      const auto it = std::find(v.begin(), v.end(), b);
      ASSERT_NE(it, v.end()) << "removed a block that was never added";
      v.erase(it);
    };
    o.readDataSource = [this](uint32_t d) -> std::optional<std::string> {
      const auto it = codes.find(d);
      if (it == codes.end()) return std::nullopt;
      return printableFourCharCode(it->second);
    };
    return o;
  }
  void change(uint32_t device, std::optional<uint32_t> code) {
    if (code) {
      codes[device] = *code;
    } else {
      codes.erase(device);
    }
    const pa::PropertyAddress a{pa::selector::kDataSource, pa::scope::kOutput, 0};
    for (const auto& b : std::vector(listeners[device])) (*b)(device, std::span(&a, 1));
  }
};

TEST(OutputRouteWatcher, ReportsEachRealChangeOfTheWatchedDevice) {
  ScriptedRoutes hw;
  hw.codes[7] = pa::fourCharCode("ispk");
  std::vector<uint32_t> changed;
  OutputRouteWatcher w(hw.ops(), [&](uint32_t d) { changed.push_back(d); });
  w.watch(7);
  EXPECT_EQ(w.dataSource(), "ispk");  // the baseline is not reported
  struct Step {
    std::optional<uint32_t> code;
    size_t reports;
    std::optional<std::string> dataSource;
  };
  const Step steps[] = {
      {pa::fourCharCode("hdpn"), 1, "hdpn"},  // speakers to headphones
      {pa::fourCharCode("hdpn"), 1, "hdpn"},  // the same again: nothing
      {0x68647001, 2, std::nullopt},          // a non-printable code reads as absent: a change
      {std::nullopt, 2, std::nullopt},        // unreadable equals absent
      {pa::fourCharCode("ispk"), 3, "ispk"},
  };
  for (const auto& s : steps) {
    hw.change(7, s.code);
    EXPECT_EQ(changed.size(), s.reports);
    EXPECT_EQ(w.dataSource(), s.dataSource);
  }
  EXPECT_EQ(changed, (std::vector<uint32_t>{7, 7, 7}));
  hw.change(8, pa::fourCharCode("hdpn"));  // not watched
  EXPECT_EQ(changed.size(), 3u);
}

TEST(OutputRouteWatcher, MovesDropsAndStopsTheListener) {
  ScriptedRoutes hw;
  OutputRouteWatcher w(hw.ops(), [](uint32_t) {});
  w.stop();  // while idle: nothing
  w.watch(std::nullopt);
  EXPECT_TRUE(hw.calls.empty());
  w.watch(7);
  w.watch(7);  // already watched: nothing new
  w.watch(9);
  w.watch(std::nullopt);
  w.watch(9);
  w.stop();
  w.stop();
  EXPECT_EQ(hw.calls, (std::vector<std::string>{"add 7", "remove 7", "add 9", "remove 9", "add 9", "remove 9"}));
  EXPECT_EQ(w.watchedDevice(), std::nullopt);
}

TEST(OutputRouteWatcher, LiveOperationsFollowTheHardware) {
  pa::SimAudioHal hal;
  tal::base::VirtualScheduler sched;
  auto queue = sched.makeQueue("route");
  pa::SimAudioHal::Device d;
  d.uid = "Speakers";
  d.outputDataSource = pa::fourCharCode("ispk");
  const auto speakers = hal.addDevice(d);
  std::vector<uint32_t> changed;
  {
    OutputRouteWatcher w(OutputRouteCoreAudio::live(hal, *queue), [&](uint32_t id) { changed.push_back(id); });
    w.watch(speakers);
    EXPECT_EQ(w.dataSource(), "ispk");
    EXPECT_EQ(hal.liveCounts().listeners, 1u);
    const pa::PropertyAddress a{pa::selector::kDataSource, pa::scope::kOutput, 0};
    const uint32_t headphones = pa::fourCharCode("hdpn");
    hal.setProperty(speakers, a, std::vector<std::byte>(reinterpret_cast<const std::byte*>(&headphones),
                                                         reinterpret_cast<const std::byte*>(&headphones) + 4));
    sched.runReady();
    EXPECT_EQ(changed, std::vector<uint32_t>{speakers});
    EXPECT_EQ(w.dataSource(), "hdpn");
  }
  EXPECT_EQ(hal.liveCounts().listeners, 0u);  // gone with the watcher
}

}  // namespace
}  // namespace sidecar::core
