#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>
#include <semaphore>
#include <thread>

#include "platform/media/ffmpeg_aac_file_writer.h"
#include "platform/media/ffmpeg_movie_file_writer.h"
#include "platform/media/testing/file_size_limit.h"
#include "platform/media/testing/movie_probe.h"

namespace platform::media {
namespace {

struct AacTempDir {
  AacTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "aac-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~AacTempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

InputDescription aacInput() { return InputDescription{AacAudioSettings{48000, 1, 96000}, true, 48000}; }

// A 1 kHz tone whose peak is 3,277 (about -20 dBFS), in 10 ms buffers.
std::vector<int16_t> toneBuffer(int64_t first) {
  std::vector<int16_t> out(480);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<int16_t>(
        std::lround(3277.0 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(first + i) / 48000.0)));
  return out;
}

TEST(FfmpegAacFileWriter, ToneReadsBackAsFragmentedMonoAac) {
  AacTempDir dir;
  const std::string path = dir.path + "/narration.m4a";
  FfmpegMovieFileWriterFactory factory;
  auto w = factory.create(path, FileType::kM4A);
  ASSERT_TRUE(w.has_value());
  auto& writer = **w;
  writer.setMovieFragmentInterval(MediaTime{1, 1000});
  EXPECT_FALSE(writer.canApply(HevcVideoSettings{}));
  ASSERT_TRUE(writer.canAdd(aacInput()));
  const InputID input = writer.add(aacInput());
  ASSERT_TRUE(writer.startWriting()) << writer.error().value_or("");
  bool named = false;  // the encoding thread, told apart in a profile
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(t.path() / "comm"), name);
    named = named || name == "tal-aac-enc";
  }
  EXPECT_TRUE(named);
  writer.startSession(MediaTime{0, 48000});
  for (int64_t at = 0; at < 48000 * 3 + 240; at += 480) {
    // Faster than real time: wait for the encoder where its queue is full.
    while (!writer.isReadyForMoreMediaData(input)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(writer.appendAudio(input, toneBuffer(at), MediaTime{at, 48000}));
  }
  writer.markAsFinished(input);
  std::promise<void> done;
  writer.finishWriting([&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_EQ(writer.status(), WriterStatus::kCompleted) << writer.error().value_or("");

  auto probe = testing::probeAudio(path);
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->codecName, "aac");
  EXPECT_EQ(probe->sampleRate, 48000);
  EXPECT_EQ(probe->channels, 1);
  EXPECT_NEAR(static_cast<double>(probe->bitRate), 96000.0, 15000.0);
  EXPECT_NEAR(probe->durationSeconds, 3.0, 0.1);
  EXPECT_NEAR(probe->maxVolumeDb, -20.0, 1.5);
  EXPECT_GE(testing::movieFragments(path).size(), 3u);
}

// The input never encodes on the caller's thread: buffers wait for the encoder in a bounded queue,
// and while it is full the input is not ready and an append is refused. What was queued is written.
TEST(FfmpegAacFileWriter, AFullQueueMakesTheInputNotReady) {
  AacTempDir dir;
  const std::string path = dir.path + "/narration.m4a";
  std::counting_semaphore<1000> encode(0);
  AacFileWriterOptions options;
  options.queueCapacity = 4;
  std::atomic<int> entered{0};
  options.beforeEncode = [&] {
    ++entered;
    encode.acquire();
  };
  auto writer = makeFfmpegAacFileWriter(path, options);
  writer->setMovieFragmentInterval(MediaTime{1, 1000});
  const InputID input = writer->add(aacInput());
  ASSERT_TRUE(writer->startWriting()) << writer->error().value_or("");
  writer->startSession(MediaTime{0, 48000});

  // The encoder holds the first buffer; four more fill the queue.
  int64_t at = 0;
  ASSERT_TRUE(writer->appendAudio(input, toneBuffer(at), MediaTime{at, 48000}));
  at += 480;
  for (int i = 0; i < 1000 && entered.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(entered.load(), 1);
  for (int i = 0; i < 4; ++i, at += 480) {
    ASSERT_TRUE(writer->isReadyForMoreMediaData(input)) << i;
    ASSERT_TRUE(writer->appendAudio(input, toneBuffer(at), MediaTime{at, 48000})) << i;
  }
  EXPECT_FALSE(writer->isReadyForMoreMediaData(input));
  EXPECT_FALSE(writer->appendAudio(input, toneBuffer(at), MediaTime{at, 48000}));
  EXPECT_EQ(writer->status(), WriterStatus::kWriting);

  // Once the encoder moves on there is room again.
  encode.release(1);
  for (int i = 0; i < 1000 && !writer->isReadyForMoreMediaData(input); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(writer->isReadyForMoreMediaData(input));
  ASSERT_TRUE(writer->appendAudio(input, toneBuffer(at), MediaTime{at, 48000}));

  encode.release(100);
  writer->markAsFinished(input);
  std::promise<void> done;
  writer->finishWriting([&] { done.set_value(); });
  done.get_future().wait();
  EXPECT_EQ(writer->status(), WriterStatus::kCompleted) << writer->error().value_or("");
  // Six buffers of 10 ms were accepted and all of them are in the file.
  auto probe = testing::probeAudio(path);
  ASSERT_TRUE(probe.has_value());
  EXPECT_NEAR(probe->durationSeconds, 0.06, 0.03);
}

// Appends `seconds` of the tone in real-time buffers as fast as the input takes them; false once it
// refuses one for another reason than a full queue.
bool appendTone(MovieFileWriter& writer, double seconds) {
  for (int64_t at = 0; at < static_cast<int64_t>(seconds * 48000); at += 480) {
    while (writer.status() == WriterStatus::kWriting && !writer.isReadyForMoreMediaData(0))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!writer.appendAudio(0, toneBuffer(at), MediaTime{at, 48000})) return false;
  }
  return true;
}

std::unique_ptr<MovieFileWriter> startAacWriter(const std::string& path) {
  auto writer = makeFfmpegAacFileWriter(path);
  writer->setMovieFragmentInterval(MediaTime{1000, 1000});
  writer->add(aacInput());
  if (!writer->startWriting()) return nullptr;
  writer->startSession(MediaTime{0, 48000});
  return writer;
}

// Each fragment reaches the file once it is complete, not when the file is closed: a recording that
// ends by a crash keeps all but its last second.
TEST(FfmpegAacFileWriter, EachFragmentReachesTheFileWhenComplete) {
  AacTempDir dir;
  const std::string path = dir.path + "/narration.m4a";
  auto writer = startAacWriter(path);
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(appendTone(*writer, 2.5));
  // The encoder runs behind the appends: wait, bounded, for the two whole seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (testing::movieFragments(path).size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(testing::movieFragments(path).size(), 2u);
  // The file as a crash now would leave it.
  const std::string copy = dir.path + "/crashed.m4a";
  std::filesystem::copy_file(path, copy);
  const auto probe = testing::probeAudio(copy);
  ASSERT_TRUE(probe.has_value());
  EXPECT_NEAR(probe->durationSeconds, 2.0, 0.05);
  EXPECT_NEAR(probe->maxVolumeDb, -20.0, 1.5);
}

// A write that fails for want of room (a file-size limit here, as a full disk fails it) leaves the
// narration cut back to the end of its last whole fragment, wherever the failure fell.
TEST(FfmpegAacFileWriter, AFailedWriteLeavesTheNarrationAtItsLastWholeFragment) {
  AacTempDir dir;
  // Five seconds, a fragment a second; a writer that fails is dropped unfinished, as a take drops it.
  const auto record = [](const std::string& path) {
    auto writer = startAacWriter(path);
    if (!writer) return 2;
    if (!appendTone(*writer, 5.0)) return writer->status() == WriterStatus::kFailed ? 0 : 3;
    writer->markAsFinished(0);
    std::promise<void> done;
    writer->finishWriting([&] { done.set_value(); });
    done.get_future().wait();
    return writer->status() == WriterStatus::kCompleted ? 1 : 0;
  };
  ASSERT_EQ(record(dir.path + "/whole.m4a"), 1);
  const auto fragments = testing::movieFragments(dir.path + "/whole.m4a");
  ASSERT_GE(fragments.size(), 5u);

  struct Case {
    const char* where;
    size_t wholeFragments;  // before the one the limit cuts
    bool inHeader;          // the limit falls in that fragment's header, else among its samples
  };
  const Case cases[] = {{"the first fragment's header", 0, true},
                        {"the third fragment's header", 2, true},
                        {"the fourth fragment's samples", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    const uint64_t start = fragments[c.wholeFragments].offset;
    const uint64_t limit = c.inHeader ? start + 20 : fragments[c.wholeFragments + 1].offset - 10;
    const std::string path = dir.path + "/limited-" + std::to_string(c.wholeFragments) + ".m4a";
    ASSERT_EQ(testing::runUnderFileSizeLimit(limit, [&] { return record(path); }), 0) << "the write did not fail";
    EXPECT_EQ(std::filesystem::file_size(path), start);
    EXPECT_EQ(testing::movieFragments(path).size(), c.wholeFragments);
    if (c.wholeFragments == 0) continue;  // nothing to play, only the header
    const auto probe = testing::probeAudio(path);
    ASSERT_TRUE(probe.has_value()) << "ffprobe cannot open the narration";
    EXPECT_NEAR(probe->durationSeconds, static_cast<double>(fragments[c.wholeFragments].baseMediaDecodeTime) / 48000,
                0.03);
  }
}

TEST(FfmpegAacFileWriter, RefusesWhatItCannotEncodeAndFailsOnAnUnwritablePath) {
  FfmpegMovieFileWriterFactory factory;
  auto w = factory.create("/nonexistent/narration.m4a", FileType::kM4A);
  ASSERT_TRUE(w.has_value());
  for (const AacAudioSettings& s : {AacAudioSettings{0, 1, 96000}, AacAudioSettings{48000, 0, 96000},
                                    AacAudioSettings{48000, 1, 0}})
    EXPECT_FALSE((*w)->canApply(s));
  ASSERT_TRUE((*w)->canAdd(aacInput()));
  (*w)->add(aacInput());
  EXPECT_FALSE((*w)->startWriting());
  EXPECT_EQ((*w)->status(), WriterStatus::kFailed);
  EXPECT_TRUE((*w)->error().has_value());
  EXPECT_FALSE((*w)->appendAudio(0, toneBuffer(0), MediaTime{0, 48000}));
  // The movie writer takes no audio.
  auto movie = factory.create("/nonexistent/movie.mov", FileType::kQuickTimeMovie);
  ASSERT_TRUE(movie.has_value());
  EXPECT_FALSE((*movie)->canAdd(aacInput()));
}

}  // namespace
}  // namespace platform::media
