#include "screen/narration/narration_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

#include "platform/audio/scripted_microphone.h"
#include "platform/media/sim_movie_file_writer.h"
#include "screen/capture/test_dir.h"

namespace tal::screen {
namespace {

using platform::audio::MicrophoneAuthorization;
using platform::audio::MicrophoneBuffer;
using platform::audio::MicrophoneDevice;
using platform::audio::ScriptedMicrophone;
using platform::audio::ScriptedMicrophoneScript;
using platform::media::SimMovieFileWriterFactory;
using platform::media::SimWriterScript;
using platform::media::WriterStatus;
using Kind = NarrationFailure::Kind;

// ---- Name matching and the pick --------------------------------------------------------------

TEST(NarrationMatching, Table) {
  struct Case {
    std::string named;
    std::vector<std::string> among;
    std::vector<int64_t> want;
  };
  const Case kCases[] = {
      {"Studio Mic", {"Built-in Microphone", "Studio Mic"}, {1}},           // exact
      {" studio mic\t", {"Studio Mic"}, {0}},                               // loose
      {"Studio Mic", {"Studio Mic (2)", "Studio Mic (USB)"}, {0, 1}},       // without the parenthesis
      {"Studio Mic (USB)", {"Studio Mic"}, {0}},
      {"mic", {"Mic", "mic"}, {1}},                                          // exact ends the search
      {" \t ", {"Mic", " \t "}, {1}},                                        // blanks match only exactly
      {"  ", {"Mic", ""}, {}},
      {"(x)", {"Mic (x)", "(x)x"}, {}},
      {"Studio", {"Studio Mic"}, {}},                                        // no prefix matching
      {"Studio Mic", {}, {}},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(NarrationRecorder::matchingDevices(c.named, c.among), c.want) << "'" << c.named << "'";
    EXPECT_EQ(NarrationRecorder::matchDevice(c.named, c.among),
              c.want.empty() ? std::nullopt : std::optional<int64_t>(c.want.front()))
        << c.named;
  }
}

TEST(NarrationMatching, PickTable) {
  struct Case {
    std::optional<std::string> requested;
    std::vector<std::string> among;
    bool knownMissing;
    MicrophonePick want;
  };
  const Case kCases[] = {
      {std::nullopt, {"Studio Mic"}, false, MicrophonePick::systemDefault()},
      {" \t", {"Studio Mic"}, true, MicrophonePick::systemDefault()},
      {"Studio Mic", {"Studio Mic"}, true, MicrophonePick::fallback()},  // the list is not consulted
      {"Studio", {"Studio Mic"}, false, MicrophonePick::fallback()},
      {"studio mic", {"Built-in", "Studio Mic"}, false, MicrophonePick::named(1)},
      {"Studio Mic", {"Studio Mic (2)", "Studio Mic (USB)"}, false, MicrophonePick::named(0)},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(NarrationRecorder::pick(c.requested, c.among, c.knownMissing), c.want) << c.requested.value_or("<none>");
  EXPECT_NE(MicrophonePick::named(0), MicrophonePick::named(1));
}

TEST(NarrationFailureText, Descriptions) {
  EXPECT_EQ((NarrationFailure{Kind::kMicrophoneDenied, "denied"}.description()), "microphone access is denied");
  EXPECT_EQ((NarrationFailure{Kind::kDeviceNotFound, "uid-9"}.description()), "microphone uid-9 is not connected");
  EXPECT_EQ((NarrationFailure{Kind::kCannotAddInput, "x"}.description()), "cannot use the microphone: x");
  EXPECT_EQ((NarrationFailure{Kind::kWriter, "y"}.description()), "narration writer: y");
  EXPECT_EQ((NarrationFailure{Kind::kNoMicrophone, {}}.description()), "no microphone is available");
}

// ---- The recorder on the scripted microphone and the simulated writer --------------------------

const std::vector<MicrophoneDevice> kDevices = {
    {"builtin", "Built-in Microphone"}, {"usb-2", "Studio Mic (2)"}, {"usb-1", "Studio Mic (USB)"}};

ScriptedMicrophoneScript script(std::optional<std::string> defaultUID = "builtin") {
  ScriptedMicrophoneScript s;
  s.devices = kDevices;
  s.defaultUID = std::move(defaultUID);
  return s;
}

MicrophoneBuffer buffer(uint64_t hostNs, std::vector<int16_t> samples) { return {std::move(samples), hostNs}; }

struct Rig {
  explicit Rig(ScriptedMicrophoneScript s, std::optional<std::string> uid = std::nullopt,
               std::optional<std::string> name = std::nullopt, bool missing = false, bool withLevels = true)
      : mic(std::move(s)),
        recorder(mic, writers, dir.path(), std::move(uid), std::move(name), missing,
                 withLevels ? std::function<void(double)>([this](double l) { levels.push_back(l); })
                            : std::function<void(double)>()) {}
  // Delivers and waits until the recorder's queue has handled the buffer.
  void deliver(uint64_t hostNs, std::vector<int16_t> samples) {
    ASSERT_TRUE(mic.deliver(buffer(hostNs, std::move(samples))));
    (void)recorder.choice();  // a synchronous trip through the queue
  }
  testing::TempDir dir;
  SimMovieFileWriterFactory writers;
  ScriptedMicrophone mic;
  std::vector<double> levels;  // written on the recorder's queue, read after a trip through it
  NarrationRecorder recorder;
};

TEST(NarrationRecorder, StartFailures) {
  struct Case {
    const char* what;
    std::function<void(ScriptedMicrophoneScript&)> edit;
    std::optional<std::string> uid;
    std::optional<std::string> name;
    std::string want;
  };
  auto status = [](MicrophoneAuthorization a) { return [a](ScriptedMicrophoneScript& s) { s.status = a; }; };
  const Case kCases[] = {
      {"not determined, refused", status(MicrophoneAuthorization::kNotDetermined), {}, {},
       "microphone access is not-determined"},
      {"restricted", status(MicrophoneAuthorization::kRestricted), {}, {}, "microphone access is restricted"},
      {"denied", status(MicrophoneAuthorization::kDenied), {}, {}, "microphone access is denied"},
      {"other", status(MicrophoneAuthorization::kOther), {}, {}, "microphone access is unknown"},
      {"unknown uid", [](auto&) {}, "usb-9", "Studio Mic", "microphone usb-9 is not connected"},
      {"no default", [](auto& s) { s.defaultUID.reset(); }, {}, {}, "no microphone is available"},
      {"no default, name unmatched", [](auto& s) { s.defaultUID.reset(); }, {}, "Desk", "no microphone is available"},
      {"no input", [](auto& s) { s.sessionError = "device busy"; }, {}, {}, "cannot use the microphone: device busy"},
      {"input refused", [](auto& s) { s.refuseInput = true; }, {}, {},
       "cannot use the microphone: session refused Built-in Microphone"},
      {"output refused", [](auto& s) { s.refuseOutput = true; }, {}, {},
       "cannot use the microphone: session refused the audio output"},
      {"not running", [](auto& s) { s.failToRun = true; }, {}, {},
       "cannot use the microphone: capture session did not start"},
  };
  for (const auto& c : kCases) {
    auto s = script();
    c.edit(s);
    Rig rig(s, c.uid, c.name);
    auto started = rig.recorder.start();
    ASSERT_FALSE(started.has_value()) << c.what;
    EXPECT_EQ(started.error().description(), c.want) << c.what;
    EXPECT_FALSE(rig.recorder.choice()) << c.what;
    // A failed start leaves nothing running and no file behind.
    EXPECT_FALSE(rig.mic.sessionRunning()) << c.what;
    EXPECT_FALSE(std::filesystem::exists(rig.recorder.url())) << c.what;
  }
}

TEST(NarrationRecorder, WriterFailures) {
  struct Case {
    const char* what;
    SimWriterScript script;
    std::string want;
  };
  const Case kCases[] = {
      {"create", {.createError = "disk full"}, "narration writer: disk full"},
      {"input", {.refuseInput = true}, "narration writer: cannot add the AAC input"},
      {"start with text", {.startFails = true, .startError = "no space"}, "narration writer: no space"},
      {"start without text", {.startFails = true}, "narration writer: startWriting failed"},
  };
  for (const auto& c : kCases) {
    Rig rig(script());
    rig.writers.script(NarrationRecorder::kFileName, c.script);
    auto started = rig.recorder.start();
    ASSERT_FALSE(started.has_value()) << c.what;
    EXPECT_EQ(started.error().description(), c.want) << c.what;
    EXPECT_FALSE(std::filesystem::exists(rig.recorder.url())) << c.what;
  }
}

TEST(NarrationRecorder, LateGrantStartsAndLateRefusalReadsTheStateThen) {
  auto s = script();
  s.status = MicrophoneAuthorization::kNotDetermined;
  s.grantOnRequest = true;
  s.answerLater = true;
  {
    Rig rig(s);
    std::thread answer([&] {
      while (rig.mic.answerRequests() == 0) std::this_thread::yield();
    });
    EXPECT_TRUE(rig.recorder.start().has_value());
    answer.join();
  }
  s.grantOnRequest = false;
  Rig rig(s);
  std::thread answer([&] {
    while (true) {
      rig.mic.setStatus(MicrophoneAuthorization::kDenied);  // the user's answer changes the state
      if (rig.mic.answerRequests() > 0) break;
      std::this_thread::yield();
    }
  });
  auto started = rig.recorder.start();
  answer.join();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().description(), "microphone access is denied");
}

TEST(NarrationRecorder, Choices) {
  struct Case {
    const char* what;
    std::optional<std::string> uid, name;
    bool missing;
    std::optional<std::string> defaultUID;
    MicrophoneChoice want;
    std::string opened;
    int listed;
  };
  const Case kCases[] = {
      {"uid", "usb-1", "Built-in Microphone", false, "builtin",
       {"Studio Mic (USB)", "Built-in Microphone", MicrophonePick::uid(), 1}, "usb-1", 0},
      {"ambiguous name", {}, "Studio Mic", false, "builtin",
       {"Studio Mic (2)", "Studio Mic", MicrophonePick::named(1), 2}, "usb-2", 1},
      {"loose name", {}, " studio mic (usb) ", false, "builtin",
       {"Studio Mic (USB)", " studio mic (usb) ", MicrophonePick::named(2), 1}, "usb-1", 1},
      {"known missing", {}, "Studio Mic (2)", true, "builtin",
       {"Built-in Microphone", "Studio Mic (2)", MicrophonePick::fallback(), 1}, "builtin", 0},
      {"unmatched", {}, "Studio", false, "usb-2",
       {"Studio Mic (2)", "Studio", MicrophonePick::fallback(), 1}, "usb-2", 1},
      {"blank name", {}, "  ", false, "builtin",
       {"Built-in Microphone", "  ", MicrophonePick::systemDefault(), 1}, "builtin", 1},
      {"no name", {}, {}, false, "builtin",
       {"Built-in Microphone", std::nullopt, MicrophonePick::systemDefault(), 1}, "builtin", 0},
  };
  for (const auto& c : kCases) {
    Rig rig(script(c.defaultUID), c.uid, c.name, c.missing);
    ASSERT_TRUE(rig.recorder.start().has_value()) << c.what;
    EXPECT_EQ(rig.recorder.choice(), c.want) << c.what;
    EXPECT_EQ(rig.mic.openedDevice()->uniqueID, c.opened) << c.what;
    EXPECT_EQ(rig.mic.devicesListed(), c.listed) << c.what;
    EXPECT_EQ(rig.recorder.choice()->ambiguous(), c.want.matches > 1) << c.what;
    EXPECT_EQ(rig.recorder.choice()->fallback(), c.want.pick.kind == MicrophonePick::Kind::kFallback) << c.what;
  }
}

TEST(NarrationRecorder, RecordsFromTheFirstSampleAndFinishes) {
  Rig rig(script());
  ASSERT_TRUE(rig.recorder.start().has_value());
  auto rec = rig.writers.records().at(0);
  EXPECT_EQ(rec.path, rig.recorder.url().string());
  ASSERT_TRUE(rec.fragmentInterval);
  EXPECT_EQ(*rec.fragmentInterval, (platform::media::MediaTime{1000, 1000}));
  ASSERT_EQ(rec.inputs.size(), 1u);
  EXPECT_EQ(std::get<platform::media::AacAudioSettings>(rec.inputs[0].settings),
            (platform::media::AacAudioSettings{48000, 1, 96000}));
  EXPECT_TRUE(rec.inputs[0].expectsMediaDataInRealTime);

  rig.deliver(5'000'000'000, std::vector<int16_t>(480, 7));
  rig.deliver(5'010'000'000, std::vector<int16_t>(480, -7));
  auto summary = rig.recorder.stop();
  EXPECT_EQ(summary.path, "narration.m4a");
  EXPECT_EQ(summary.startHostNs, 5'000'000'000u);
  EXPECT_EQ(summary.samples, 960);
  EXPECT_EQ(summary.deviceName, "Built-in Microphone");
  EXPECT_EQ(summary.error, std::nullopt);
  rec = rig.writers.records().at(0);
  EXPECT_EQ(rec.sessionStart, (platform::media::MediaTime{5'000'000'000, 1'000'000'000}));
  ASSERT_EQ(rec.audio.size(), 2u);
  EXPECT_EQ(rec.audio[1].time, (platform::media::MediaTime{5'010'000'000, 1'000'000'000}));
  EXPECT_EQ(rec.audio[1].pcm.front(), -7);
  EXPECT_TRUE(rec.markedFinished);
  EXPECT_EQ(rec.finishCalls, 1);
  EXPECT_TRUE(std::filesystem::exists(rig.recorder.url()));
  EXPECT_FALSE(rig.mic.sessionRunning());
  // Buffers still in flight after the stop are ignored.
  EXPECT_TRUE(rig.mic.deliver(buffer(5'020'000'000, std::vector<int16_t>(480, 1))));
  (void)rig.recorder.choice();
  EXPECT_EQ(rig.writers.records().at(0).audio.size(), 2u);
}

TEST(NarrationRecorder, StaleFileIsReplaced) {
  Rig rig(script());
  testing::writeFile(rig.recorder.url().string(), "old take");
  ASSERT_TRUE(rig.recorder.start().has_value());
  rig.deliver(1'000, {1, 2, 3});
  EXPECT_EQ(rig.recorder.stop().samples, 3);
}

TEST(NarrationRecorder, StopWithoutSampleLeavesNoFile) {
  Rig rig(script());
  ASSERT_TRUE(rig.recorder.start().has_value());
  ASSERT_TRUE(std::filesystem::exists(rig.recorder.url()));
  auto summary = rig.recorder.stop();
  EXPECT_FALSE(std::filesystem::exists(rig.recorder.url()));
  EXPECT_EQ(summary.path, "narration.m4a");
  EXPECT_EQ(summary.startHostNs, std::nullopt);
  EXPECT_EQ(summary.samples, 0);
  EXPECT_EQ(summary.deviceName, "Built-in Microphone");
  EXPECT_TRUE(rig.writers.records().at(0).cancelled);
  EXPECT_EQ(rig.writers.records().at(0).finishCalls, 0);
}

TEST(NarrationRecorder, Levels) {
  struct Case {
    const char* what;
    std::vector<int16_t> samples;
    double want;
  };
  const Case kCases[] = {
      {"silence", std::vector<int16_t>(480, 0), -90.0},
      {"full scale", {0, -32768, 5}, 0.0},
      {"a tenth", {-3000, 3277, 100}, -20.0},
      {"below the floor", {1}, -90.0},
  };
  for (const auto& c : kCases) {
    Rig rig(script());
    ASSERT_TRUE(rig.recorder.start().has_value());
    rig.deliver(1'000'000'000, c.samples);
    rig.deliver(1'099'999'999, {0});  // under 100 ms after the first sample: no report yet
    EXPECT_TRUE(rig.levels.empty()) << c.what;
    rig.deliver(1'100'000'000, {0});
    ASSERT_EQ(rig.levels.size(), 1u) << c.what;
    EXPECT_NEAR(rig.levels[0], c.want, 0.01) << c.what;
  }
}

TEST(NarrationRecorder, EachReportCoversTheBuffersSinceTheLastIncludingItsOwn) {
  Rig rig(script());
  ASSERT_TRUE(rig.recorder.start().has_value());
  rig.deliver(0, {3277});
  rig.deliver(50'000'000, {0});
  rig.deliver(100'000'000, {-32768});       // reports its own full-scale sample
  rig.deliver(150'000'000, {3277});
  rig.deliver(250'000'000, {0});            // covers the 3,277 of the buffer before
  rig.deliver(400'000'000, {0});            // a window of silence
  ASSERT_EQ(rig.levels.size(), 3u);
  EXPECT_NEAR(rig.levels[0], 0.0, 0.01);
  EXPECT_NEAR(rig.levels[1], -20.0, 0.01);
  EXPECT_EQ(rig.levels[2], -90.0);
}

TEST(NarrationRecorder, NoLevelCallbackStillRecords) {
  Rig rig(script(), std::nullopt, std::nullopt, false, /*withLevels=*/false);
  ASSERT_TRUE(rig.recorder.start().has_value());
  rig.deliver(0, {100});
  rig.deliver(200'000'000, {100});
  EXPECT_EQ(rig.recorder.stop().samples, 2);
}

TEST(NarrationRecorder, NotReadyDropsTheBufferButCountsItsLevel) {
  Rig rig(script());
  rig.writers.script(NarrationRecorder::kFileName, {.notReady = true});
  ASSERT_TRUE(rig.recorder.start().has_value());
  rig.deliver(0, {3277});
  rig.deliver(100'000'000, {0});
  ASSERT_EQ(rig.levels.size(), 1u);
  EXPECT_NEAR(rig.levels[0], -20.0, 0.01);
  auto summary = rig.recorder.stop();
  EXPECT_EQ(summary.startHostNs, 0u);
  EXPECT_EQ(summary.samples, 0);
  EXPECT_EQ(summary.error, std::nullopt);
}

TEST(NarrationRecorder, ErrorsAfterTheStartLandInTheSummaryTheLastWinning) {
  struct Case {
    const char* what;
    SimWriterScript script;
    int64_t samples;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      // The failed append, then the failed writer seen by the next buffer.
      {"append fails with text", {.failAppendAt = 1, .appendError = "encoder broke"}, 1, "encoder broke"},
      {"append fails without text", {.failAppendAt = 1}, 1, "writer failed"},
      {"finish fails with text", {.finishStatus = WriterStatus::kFailed, .finishError = "moov lost"}, 3, "moov lost"},
      {"finish fails without text", {.finishStatus = WriterStatus::kFailed}, 3, "finish status 3"},
      {"finish cancelled", {.finishStatus = WriterStatus::kCancelled}, 3, "finish status 4"},
  };
  for (const auto& c : kCases) {
    Rig rig(script());
    rig.writers.script(NarrationRecorder::kFileName, c.script);
    ASSERT_TRUE(rig.recorder.start().has_value()) << c.what;
    rig.deliver(0, {1});
    rig.deliver(10'000'000, {1});
    rig.deliver(20'000'000, {1});
    auto summary = rig.recorder.stop();
    EXPECT_EQ(summary.samples, c.samples) << c.what;
    EXPECT_EQ(summary.error, c.want) << c.what;
  }
}

TEST(NarrationRecorder, AppendRefusedWithoutFailingTheWriter) {
  // A writer that refuses an append without failing: the recorder notes "append returned false".
  class Refusing : public platform::media::MovieFileWriterFactory {
   public:
    std::expected<std::unique_ptr<platform::media::MovieFileWriter>, std::string> create(
        const std::string& path, platform::media::FileType type) override {
      auto w = inner.create(path, type);
      if (!w) return w;
      struct W : platform::media::MovieFileWriter {
        std::unique_ptr<MovieFileWriter> in;
        void setShouldOptimizeForNetworkUse(bool on) override { in->setShouldOptimizeForNetworkUse(on); }
        void setMovieFragmentInterval(std::optional<platform::media::MediaTime> i) override {
          in->setMovieFragmentInterval(i);
        }
        bool canApply(const platform::media::InputSettings& s) const override { return in->canApply(s); }
        bool canAdd(const platform::media::InputDescription& s) const override { return in->canAdd(s); }
        platform::media::InputID add(const platform::media::InputDescription& s) override { return in->add(s); }
        bool startWriting() override { return in->startWriting(); }
        void startSession(platform::media::MediaTime t) override { in->startSession(t); }
        WriterStatus status() const override { return in->status(); }
        std::optional<std::string> error() const override { return in->error(); }
        bool isReadyForMoreMediaData(platform::media::InputID i) const override {
          return in->isReadyForMoreMediaData(i);
        }
        bool append(platform::media::InputID, std::shared_ptr<const platform::video::PixelBuffer>,
                    platform::media::MediaTime) override {
          return false;
        }
        bool appendAudio(platform::media::InputID, std::span<const int16_t>, platform::media::MediaTime) override {
          return false;
        }
        void endSession(platform::media::MediaTime t) override { in->endSession(t); }
        void markAsFinished(platform::media::InputID i) override { in->markAsFinished(i); }
        void finishWriting(std::function<void()> c) override { in->finishWriting(std::move(c)); }
        void cancelWriting() override { in->cancelWriting(); }
      };
      auto out = std::make_unique<W>();
      out->in = std::move(*w);
      return out;
    }
    SimMovieFileWriterFactory inner;
  } writers;
  testing::TempDir dir;
  ScriptedMicrophone mic(script());
  NarrationRecorder recorder(mic, writers, dir.path(), std::nullopt, std::nullopt, false, nullptr);
  ASSERT_TRUE(recorder.start().has_value());
  ASSERT_TRUE(mic.deliver(buffer(0, {1})));
  auto summary = recorder.stop();
  EXPECT_EQ(summary.samples, 0);
  EXPECT_EQ(summary.error, "append returned false");
}

}  // namespace
}  // namespace tal::screen
