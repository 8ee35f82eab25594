// The recorder writing a real narration.m4a (FFmpeg) from a scripted microphone, read back by the
// box reader and ffprobe: one movie fragment a second, not one per AAC frame.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/audio/scripted_microphone.h"
#include "platform/media/ffmpeg_movie_file_writer.h"
#include "platform/media/testing/movie_probe.h"
#include "screen/capture/test_dir.h"
#include "screen/narration/narration_recorder.h"

namespace tal::screen {
namespace {

TEST(NarrationM4A, FragmentsOfOneSecond) {
  platform::audio::ScriptedMicrophoneScript script;
  script.devices = {{"builtin", "Built-in Microphone"}};
  script.defaultUID = "builtin";
  platform::audio::ScriptedMicrophone mic(script);
  platform::media::FfmpegMovieFileWriterFactory writers;
  testing::TempDir dir;
  NarrationRecorder recorder(mic, writers, dir.path(), std::nullopt, std::nullopt, false, nullptr);
  ASSERT_TRUE(recorder.start().has_value());

  // 3.2 s of a 440 Hz tone in 100 ms buffers: few enough that the encoder's queue never refuses one.
  constexpr int64_t kRate = 48'000;
  constexpr int64_t kBuffer = kRate / 10;
  constexpr uint64_t kStartNs = 7'000'000'000;
  for (int64_t first = 0; first < kRate * 32 / 10; first += kBuffer) {
    std::vector<int16_t> samples(kBuffer);
    for (int64_t i = 0; i < kBuffer; ++i) {
      samples[static_cast<size_t>(i)] = static_cast<int16_t>(
          std::lround(3000.0 * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(first + i) / kRate)));
    }
    ASSERT_TRUE(mic.deliver({std::move(samples), kStartNs + static_cast<uint64_t>(first * 1'000'000'000 / kRate)}));
  }
  const auto summary = recorder.stop();
  ASSERT_EQ(summary.error, std::nullopt);
  ASSERT_EQ(summary.samples, kRate * 32 / 10);

  const std::string path = recorder.url().string();
  const auto audio = platform::media::testing::probeAudio(path);
  ASSERT_TRUE(audio.has_value());
  EXPECT_EQ(audio->codecName, "aac");
  EXPECT_NEAR(audio->durationSeconds, 3.2, 0.1);
  // Each fragment but the last holds a second, to the AAC frame (1,024 samples) that completes it.
  const auto fragments = platform::media::testing::movieFragments(path);
  ASSERT_EQ(fragments.size(), 4u);
  for (size_t i = 1; i < fragments.size(); ++i) {
    const uint64_t span = fragments[i].baseMediaDecodeTime - fragments[i - 1].baseMediaDecodeTime;
    EXPECT_GE(span, static_cast<uint64_t>(kRate)) << i;
    EXPECT_LT(span, static_cast<uint64_t>(kRate + 1024)) << i;
  }
}

}  // namespace
}  // namespace tal::screen
