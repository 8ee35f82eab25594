#include "sidecar/core/audio_access.h"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/audio/sim_audio_hal.h"

namespace sidecar::core {
namespace {

namespace pa = platform::audio;
using Call = pa::SimAudioHal::Call;

TEST(AudioAccess, FourCC) {
  struct Case {
    int32_t status;
    const char* text;
  };
  const Case cases[] = {
      {1852797029, "'nope' (1852797029)"},
      {2003332927, "'who?' (2003332927)"},
      {-50, "-50"},
      {0, "0"},
      {0x006F7065, "7303269"},     // a leading 0x00 byte
      {0x6E6F707F, "1852797055"},  // a trailing 0x7F byte
      {0x6E007065, "1845522533"},
  };
  for (const auto& c : cases) EXPECT_EQ(fourCC(c.status), c.text);
  EXPECT_TRUE(check(0, "x").has_value());
  EXPECT_EQ(check(1852797029, "AudioDeviceStart").error().message, "AudioDeviceStart failed: 'nope' (1852797029)");
  std::ostringstream os;
  os << check(-50, "device list").error();
  EXPECT_EQ(os.str(), "device list failed: -50");
  EXPECT_EQ(printableFourCharCode(pa::fourCharCode("imic")), "imic");
  EXPECT_EQ(printableFourCharCode(0x1F696D63), std::nullopt);
}

class AudioAccessSim : public ::testing::Test {
 protected:
  AudioAccessSim() {
    pa::SimAudioHal::Device out;
    out.uid = "BuiltInSpeakers";
    out.name = "MacBook Speakers";
    out.nominalRate = 96000;
    out.outputChannels = 2;
    out.outputDataSource = pa::fourCharCode("ispk");
    speakers = hal.addDevice(out);
    pa::SimAudioHal::Device anonymous;
    anonymous.inputChannels = 2;
    anonymous.inputDataSource = 0x01020304;
    nameless = hal.addDevice(anonymous);
  }
  pa::SimAudioHal hal;
  ObjectID speakers = 0;
  ObjectID nameless = 0;
};

TEST_F(AudioAccessSim, Readers) {
  EXPECT_EQ(defaultDeviceID(hal, pa::selector::kDefaultOutputDevice), std::nullopt);  // object 0
  hal.setDefaultDevice(pa::scope::kOutput, speakers);
  EXPECT_EQ(defaultDeviceID(hal, pa::selector::kDefaultOutputDevice), speakers);
  EXPECT_EQ(deviceUID(hal, speakers), "BuiltInSpeakers");
  EXPECT_EQ(deviceName(hal, speakers), "MacBook Speakers");
  EXPECT_EQ(deviceUID(hal, nameless), std::nullopt);
  EXPECT_EQ(deviceTransportType(hal, speakers), pa::transport::kBuiltIn);
  EXPECT_EQ(readNominalSampleRate(hal, speakers), 96000);
  EXPECT_FALSE(isRunningSomewhere(hal, speakers));
  hal.setRunningSomewhere(speakers, true);
  EXPECT_TRUE(isRunningSomewhere(hal, speakers));
  EXPECT_FALSE(isRunningSomewhere(hal, 999));
  EXPECT_EQ(deviceDataSource(hal, speakers, pa::scope::kOutput), "ispk");
  EXPECT_EQ(deviceDataSource(hal, nameless, pa::scope::kInput), std::nullopt);  // not printable
  EXPECT_EQ(channelCount(hal, speakers, pa::scope::kInput), 0);
  EXPECT_EQ(channelCount(hal, speakers, pa::scope::kOutput), 2);
  EXPECT_EQ(channelCount(hal, nameless, pa::scope::kInput), 2);
  hal.scriptStatus(Call::getPropertyDataSize, -50, pa::selector::kStreamConfiguration);
  EXPECT_EQ(channelCount(hal, nameless, pa::scope::kInput), 0);

  hal.scriptStatus(Call::getPropertyData, -50, pa::selector::kNominalSampleRate);
  EXPECT_EQ(readNominalSampleRate(hal, speakers), std::nullopt);

  pa::SimAudioHal::Process proc;
  proc.pid = 321;
  const ObjectID p = hal.addProcess(proc);
  EXPECT_EQ(processObjectFor(hal, 321), p);
  EXPECT_EQ(processObjectFor(hal, 322), std::nullopt);
}

TEST_F(AudioAccessSim, ObjectIDLists) {
  auto all = allDeviceIDs(hal);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<ObjectID>{speakers, nameless}));

  // An empty list needs no second call.
  const size_t reads = hal.callCount(Call::getPropertyData);
  auto none =
      readObjectIDList(hal, systemObjectID, pa::selector::kProcessObjectList, pa::scope::kGlobal, "process list");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(hal.callCount(Call::getPropertyData), reads);

  hal.scriptStatus(Call::getPropertyDataSize, 2003332927);
  EXPECT_EQ(allDeviceIDs(hal).error().message, "device list size failed: 'who?' (2003332927)");
  hal.scriptStatus(Call::getPropertyData, -50);
  EXPECT_EQ(allDeviceIDs(hal).error().message, "device list failed: -50");
}

TEST_F(AudioAccessSim, TapFormatAndAggregate) {
  pa::TapDescription td;
  td.uuid = "5B2C0A8E-0000-4000-8000-000000000001";
  ObjectID tap = 0;
  ASSERT_EQ(hal.createProcessTap(td, tap), 0);
  auto format = readTapFormat(hal, tap);
  ASSERT_TRUE(format.has_value());
  EXPECT_EQ(format->channelsPerFrame, 1u);
  EXPECT_EQ(format->formatID, pa::kFormatLinearPCM);
  EXPECT_EQ(readTapFormat(hal, 4242).error().message, "read tap format failed: '!obj' (560947818)");

  const std::string uid = std::string(sidecarAggregateUIDPrefix) + "X";
  auto agg = createTapAggregate(hal, td.uuid, "BuiltInSpeakers", "talvane-sidecar-aggregate", uid);
  ASSERT_TRUE(agg.has_value());
  const auto d = hal.aggregateDescription(*agg);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->name, "talvane-sidecar-aggregate");
  EXPECT_EQ(d->uid, uid);
  EXPECT_EQ(d->master, "BuiltInSpeakers");
  EXPECT_TRUE(d->isPrivate);
  EXPECT_FALSE(d->stacked);
  EXPECT_TRUE(d->tapAutoStart);
  EXPECT_EQ(d->subdevices, std::vector<std::string>{"BuiltInSpeakers"});
  ASSERT_EQ(d->taps.size(), 1u);
  EXPECT_EQ(d->taps[0].uid, td.uuid);
  EXPECT_TRUE(d->taps[0].drift);
  EXPECT_EQ(channelCount(hal, *agg, pa::scope::kInput), 1);

  hal.scriptStatus(Call::createAggregateDevice, 1852797029);
  EXPECT_EQ(createTapAggregate(hal, td.uuid, "BuiltInSpeakers", "n", uid + "2").error().message,
            "AudioHardwareCreateAggregateDevice failed: 'nope' (1852797029)");
}

}  // namespace
}  // namespace sidecar::core
