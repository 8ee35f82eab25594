// Joining real takes (segments from the segmented writer, narration from the narration recorder)
// into one movie, read back with ffprobe.
#include "screen/movie/take_mux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/audio/scripted_microphone.h"
#include "platform/media/ffmpeg_movie_composer.h"
#include "platform/media/ffmpeg_movie_file_writer.h"
#include "platform/media/testing/movie_probe.h"
#include "platform/media/testing/pattern_pictures.h"
#include "screen/capture/test_dir.h"
#include "screen/movie/segmented_movie_writer.h"
#include "screen/narration/narration_recorder.h"

// Takes are described with designated initializers that leave out what they do not need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tal::screen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::video::PixelFormat;
using Failure = TakeMux::Failure;
using Kind = TakeMux::Failure::Kind;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// ---- ffprobe ----

nlohmann::json ffprobe(const std::string& path, const std::string& args) {
  const std::string command = "timeout 120 ffprobe -v error " + args + " -of json '" + path + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return nlohmann::json::parse(out, nullptr, false);
}

double number(const nlohmann::json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? std::stod(j[key].get<std::string>()) : std::nan("");
}

struct Packet {
  double time = 0;  // presentation, seconds
  std::string hash;
  std::string data;  // the bytes, when asked for
};

// The packets of one kind ("video", "audio") in file order.
std::vector<Packet> packets(const std::string& path, const std::string& kind, bool withData = false) {
  const auto j = ffprobe(path, std::string("-select_streams ") + kind[0] + " -show_packets -show_data_hash MD5" +
                                   (withData ? " -show_data" : ""));
  std::vector<Packet> out;
  if (!j.contains("packets")) return out;
  for (const auto& p : j["packets"]) {
    Packet packet{number(p, "pts_time"), p.value("data_hash", ""), {}};
    if (withData) {
      // Hex dump lines: "00000000: 0000 0018 4001 ...  ascii".
      std::istringstream lines(p.value("data", ""));
      std::string line;
      while (std::getline(lines, line)) {
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string hex = line.substr(colon + 2, 39);
        std::erase(hex, ' ');
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
          packet.data.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
      }
    }
    out.push_back(std::move(packet));
  }
  return out;
}

struct Frame {
  double time = 0;
  int width = 0, height = 0;
};

std::vector<Frame> videoFrames(const std::string& path) {
  const auto j = ffprobe(path, "-select_streams v -show_entries frame=pts_time,width,height");
  std::vector<Frame> out;
  if (!j.contains("frames")) return out;
  for (const auto& f : j["frames"]) out.push_back({number(f, "pts_time"), f.value("width", 0), f.value("height", 0)});
  return out;
}

// Decoded audio: the first frame's time and the total of samples.
struct Audio {
  double firstTime = std::nan("");
  int64_t samples = 0;
};
std::optional<Audio> decodedAudio(const std::string& path) {
  const auto j = ffprobe(path, "-select_streams a -show_entries frame=pts_time,nb_samples");
  if (!j.contains("frames") || j["frames"].empty()) return std::nullopt;
  Audio a;
  a.firstTime = number(j["frames"][0], "pts_time");
  for (const auto& f : j["frames"]) a.samples += f.value("nb_samples", 0);
  return a;
}

double formatDuration(const std::string& path) {
  const auto j = ffprobe(path, "-show_entries format=duration");
  return j.contains("format") ? number(j["format"], "duration") : std::nan("");
}

int streamCount(const std::string& path, const char* type) {
  const auto j = ffprobe(path, std::string("-select_streams ") + type + " -show_entries stream=index");
  return j.contains("streams") ? static_cast<int>(j["streams"].size()) : -1;
}

// ---- real takes ----

int appendUntilTaken(SegmentedMovieWriter& w, int width, int height, int frame, uint64_t takeNs) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    auto outcome =
        w.append(platform::media::testing::patternPicture(PixelFormat::kBGRA, width, height, frame), takeNs);
    if (outcome.kind == SegmentedMovieWriter::Outcome::Kind::appended) return outcome.segment;
    if (outcome.kind == SegmentedMovieWriter::Outcome::Kind::failed || std::chrono::steady_clock::now() > deadline) {
      return -1;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Recorded once: "video.mov" (160×96, 15 frames, 1.5 s), "video.1.mov" (96×64, 12 frames, 1.2 s),
// "empty.mov" (a video track without samples) and "narration.m4a" (3 s of tone).
class TakeMuxTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    source_ = new TempDir;
    platform::media::FfmpegMovieFileWriterFactory factory;
    {
      SegmentedMovieWriter w(factory, source_->path(), VideoEncoding{.pixelFormat = CapturePixelFormat::bgra8});
      ASSERT_TRUE(w.prepare(PixelSize{160, 96}).has_value());
      constexpr uint64_t kFrameNs = 100'000'000;
      for (int i = 0; i < 15; ++i) ASSERT_EQ(appendUntilTaken(w, 160, 96, i, i * kFrameNs), 0);
      for (int i = 15; i < 27; ++i) ASSERT_EQ(appendUntilTaken(w, 96, 64, i, i * kFrameNs), 1);
      std::promise<void> done;
      w.finish(27 * kFrameNs, [&](std::vector<TakeManifest::VideoSegment>) { done.set_value(); });
      ASSERT_EQ(done.get_future().wait_for(120s), std::future_status::ready);
    }
    {
      auto writer = factory.create(*source_ / "empty.mov", platform::media::FileType::kQuickTimeMovie);
      ASSERT_TRUE(writer);
      auto& wr = **writer;
      wr.setMovieFragmentInterval(platform::media::MediaTime{1, 1});  // as the segment writer does
      platform::media::InputDescription input{platform::media::HevcVideoSettings{64, 64}, true, 90000};
      const auto id = wr.add(input);
      ASSERT_TRUE(wr.startWriting());
      wr.startSession({0, 90000});
      wr.markAsFinished(id);
      std::promise<void> done;
      wr.finishWriting([&] { done.set_value(); });
      ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
    }
    {
      platform::audio::ScriptedMicrophoneScript script;
      script.devices = {{"builtin", "Built-in Microphone"}};
      script.defaultUID = "builtin";
      platform::audio::ScriptedMicrophone mic(script);
      NarrationRecorder recorder(mic, factory, source_->path(), std::nullopt, std::nullopt, false, nullptr);
      ASSERT_TRUE(recorder.start().has_value());
      for (int b = 0; b < 300; ++b) {
        std::vector<int16_t> pcm(480);
        for (int i = 0; i < 480; ++i) pcm[i] = static_cast<int16_t>(8000 * std::sin((b * 480 + i) * 0.0576));
        ASSERT_TRUE(mic.deliver({std::move(pcm), 5'000'000'000ull + static_cast<uint64_t>(b) * 10'000'000}));
        // At the pace a microphone delivers: the writer's queue is bounded, and buffers it has no
        // room for are dropped, as they would be from a real one.
        std::this_thread::sleep_for(10ms);
      }
      (void)recorder.choice();
      EXPECT_EQ(recorder.stop().error, std::nullopt);
    }
    for (const char* name : {"video.mov", "video.1.mov", "empty.mov", "narration.m4a"}) {
      ASSERT_TRUE(fs::exists(*source_ / name)) << name;
    }
  }
  static void TearDownTestSuite() {
    delete source_;
    source_ = nullptr;
  }

  struct Segment {
    std::string path;
    double start = 0;
    std::optional<double> end;  // a second after the start unless given
  };
  // A take directory holding copies of the recorded files and a manifest.
  struct Take {
    std::optional<std::string> video = "video.mov";
    std::optional<std::vector<Segment>> segments;
    std::optional<std::string> narration;
    std::optional<double> narrationStartMs;
    // An hour after t0 unless a case says otherwise.
    std::optional<std::string> endedUTC = "2026-01-01T01:00:00.000Z";
    std::string t0UTC = "2026-01-01T00:00:00.000Z";
  };
  void write(const Take& t) {
    for (const char* name : {"video.mov", "video.1.mov", "empty.mov", "narration.m4a"}) {
      fs::copy_file(*source_ / name, take / name, fs::copy_options::overwrite_existing);
    }
    TakeManifest m;
    m.takeID = "019b76da-a800-7001-8203-040506070809";
    m.t0UTC = t.t0UTC;
    m.t0HostNs = 5'000'000'000ull;
    m.endedUTC = t.endedUTC;
    m.target.kind = "window";
    m.video = t.video;
    if (t.segments) {
      m.videoSegments.emplace();
      for (const auto& s : *t.segments) {
        m.videoSegments->push_back({s.path, s.start, s.end.value_or(s.start + 1000), 160, 96});
      }
    }
    m.narration = t.narration;
    m.narrationStartMs = t.narrationStartMs;
    ASSERT_TRUE(m.write(take.path()));
  }
  std::expected<TakeMux::Result, Failure> mux() { return TakeMux::mux(take.path(), output(), composer, reports); }
  // Empties the take and the output folder.
  void clear() {
    for (const auto* dir : {&take, &outDir}) {
      for (const auto& e : fs::directory_iterator(dir->path())) fs::remove_all(e.path());
    }
    outputPath.clear();
  }
  std::string output() const { return outputPath.empty() ? outDir / "joined.mov" : outputPath; }

  static inline TempDir* source_ = nullptr;
  TempDir take, outDir;
  std::string outputPath;
  platform::media::FfmpegMovieComposer composer;
  std::ostringstream reports;
};

// Nothing reaches the output (an earlier one stays as it was) and nothing is left beside it.
TEST_F(TakeMuxTest, FailuresLeaveTheOutputAndTheTakeUntouched) {
  struct Case {
    const char* name;
    std::function<void(TakeMuxTest&)> setup;
    Kind kind;
    std::string description;  // a prefix of it
    bool earlierOutput = true;
  };
  const std::string absolute = *source_ / "video.mov";
  const Case cases[] = {
      {"no take.json", [](TakeMuxTest&) {}, Kind::manifest, "take.json: cannot read: "},
      {"undecodable take.json", [](TakeMuxTest& t) { writeFile(t.take / "take.json", "{\"video\":"); }, Kind::manifest,
       "take.json: not valid JSON: "},
      {"no video though segments are listed",
       [](TakeMuxTest& t) { t.write({.video = std::nullopt, .segments = {{{"video.mov", 0}}}}); }, Kind::noVideo,
       "the take has no video"},
      {"only empty segments",
       [](TakeMuxTest& t) { t.write({.segments = {{{"empty.mov", 0}, {"empty.mov", 500}}}}); }, Kind::noVideo,
       "the take has no video"},
      {"a missing segment",
       [](TakeMuxTest& t) { t.write({.segments = {{{"video.mov", 0}, {"video.2.mov", 1500}}}}); }, Kind::missingFile,
       "missing video.2.mov"},
      {"a segment without video", [](TakeMuxTest& t) { t.write({.segments = {{{"narration.m4a", 0}}}}); },
       Kind::missingFile, "missing narration.m4a video track"},
      {"a segment in a folder",
       [](TakeMuxTest& t) {
         t.write({.segments = {{{"sub/video.mov", 0}}}});
         fs::create_directory(t.take / "sub");
         fs::copy_file(t.take / "video.mov", t.take / "sub/video.mov");
       },
       Kind::missingFile, "missing sub/video.mov"},
      {"a segment outside the take",
       [absolute](TakeMuxTest& t) { t.write({.video = absolute, .segments = std::nullopt}); }, Kind::missingFile,
       "missing " + absolute},
      {"a parent-folder segment", [](TakeMuxTest& t) { t.write({.video = "..", .segments = std::nullopt}); },
       Kind::missingFile, "missing .."},
      {"an undecodable segment",
       [](TakeMuxTest& t) {
         t.write({.segments = {{{"video.mov", 0}, {"video.1.mov", 1500}}}});
         writeFile(t.take / "video.1.mov", "not a movie");
       },
       Kind::media, "cannot open "},
      {"an output in a missing folder",
       [](TakeMuxTest& t) {
         t.write({});
         t.outputPath = t.outDir / "gone/joined.mov";
       },
       Kind::export_, "export failed: cannot create ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    c.setup(*this);
    if (c.earlierOutput) writeFile(output(), "an earlier movie");
    const auto r = mux();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_TRUE(r.error().description().starts_with(c.description)) << r.error().description();
    if (c.earlierOutput) {
      EXPECT_EQ(readFile(output()), "an earlier movie");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir.path()), fs::directory_iterator()), c.earlierOutput ? 1 : 0);
    if (fs::exists(take / "video.mov") && std::string(c.name) != "an undecodable segment") {
      EXPECT_EQ(readFile(take / "video.mov"), readFile(*source_ / "video.mov"));
    }
  }
}

TEST_F(TakeMuxTest, AnOutputThatIsAFileOfTheTakeIsRefusedHoweverNamed) {
  write({.segments = {{{"video.mov", 0}, {"video.1.mov", 1500}}}, .narration = "narration.m4a"});
  const std::string before = readFile(take / "video.1.mov");
  struct Case {
    const char* name;
    std::string output;
    const char* description;
  };
  fs::create_symlink(take / "video.1.mov", outDir / "link.mov");
  fs::create_hard_link(take / "narration.m4a", outDir / "hard.m4a");
  const Case cases[] = {
      {"the segment itself", take / "video.1.mov", "export failed: the output is the take's video.1.mov"},
      {"through another spelling", take.path() + "/./video.1.mov", "export failed: the output is the take's video.1.mov"},
      {"a link to it", outDir / "link.mov", "export failed: the output is the take's video.1.mov"},
      {"a hard link to the narration", outDir / "hard.m4a", "export failed: the output is the take's narration.m4a"},
      {"the manifest", take / "take.json", "export failed: the output is the take's take.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outputPath = c.output;
    const auto r = mux();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description(), c.description);
  }
  EXPECT_EQ(readFile(take / "video.1.mov"), before);
  EXPECT_TRUE(fs::is_symlink(outDir / "link.mov"));
  EXPECT_EQ(std::distance(fs::directory_iterator(take.path()), fs::directory_iterator()), 5);
}

// Only a regular file, or a link to one, is replaced by the movie; nothing is written otherwise.
TEST_F(TakeMuxTest, AnOutputThatIsNotARegularFileIsRefused) {
  write({.video = "video.mov"});
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;  // makes the node at the output
    bool replaced;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, false},
      {"a link to a FIFO",
       [this](const std::string& at) {
         ASSERT_EQ(::mkfifo((outDir / "fifo").c_str(), 0644), 0);
         fs::create_symlink(outDir / "fifo", at);
       },
       false},
      {"a link to a device", [](const std::string& at) { fs::create_symlink("/dev/null", at); }, false},
      {"a folder", [](const std::string& at) { fs::create_directory(at); }, false},
      {"a link to a file",
       [this](const std::string& at) {
         writeFile(outDir / "earlier.mov", "an earlier movie");
         fs::create_symlink(outDir / "earlier.mov", at);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(outDir.path())) fs::remove_all(e.path());
    c.make(output());
    const auto before = fs::symlink_status(output()).type();
    const auto r = mux();
    const size_t entries = std::distance(fs::directory_iterator(outDir.path()), fs::directory_iterator());
    if (c.replaced) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output())));
      EXPECT_EQ(readFile(outDir / "earlier.mov"), "an earlier movie");
      continue;
    }
    if (r) {
      ADD_FAILURE() << "the output was replaced";
      continue;
    }
    EXPECT_EQ(r.error().description(), "export failed: " + output() + " is not a regular file");
    EXPECT_EQ(fs::symlink_status(output()).type(), before);
    EXPECT_EQ(entries, std::string(c.name) == "a link to a FIFO" ? 2u : 1u);
  }
}

// A FIFO in the take would hold a blocking open until a writer came: each input is looked at
// without blocking, and one that is not a regular file takes the road of a missing one. The test
// bounds itself: should the mux block, the FIFOs are opened for writing (and closed) until it ends.
TEST_F(TakeMuxTest, InputsThatAreNotRegularFilesAreNeverWaitedFor) {
  struct Case {
    const char* name;
    Take take;
    const char* replaced;  // the take's file put aside for something else
    std::function<void(const std::string&)> make;
    std::string error;   // the mux's failure; empty when it succeeds without narration
    std::string report;  // on standard error
  };
  const auto fifo = [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); };
  const Case cases[] = {
      {"the video is a FIFO", {.video = "video.mov"}, "video.mov", fifo, "missing video.mov: not a regular file", ""},
      {"a later segment is a FIFO",
       {.segments = {{{"video.mov", 0}, {"video.1.mov", 1500}}}},
       "video.1.mov",
       fifo,
       "missing video.1.mov: not a regular file",
       ""},
      {"the video is a link to a device",
       {.video = "video.mov"},
       "video.mov",
       [](const std::string& at) { fs::create_symlink("/dev/zero", at); },
       "missing video.mov: not a regular file",
       ""},
      {"the video is a folder",
       {.video = "video.mov"},
       "video.mov",
       [](const std::string& at) { fs::create_directory(at); },
       "missing video.mov: not a regular file",
       ""},
      {"the narration is a FIFO",
       {.video = "video.mov", .narration = "narration.m4a"},
       "narration.m4a",
       fifo,
       "",
       "narration skipped, muxing video only: missing narration.m4a: not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    reports.str("");
    write(c.take);
    fs::remove(take / c.replaced);
    c.make(take / c.replaced);
    auto running = std::async(std::launch::async, [this] { return mux(); });
    bool blocked = false;
    for (int i = 0; running.wait_for(i == 0 ? 60s : 100ms) != std::future_status::ready; ++i) {
      blocked = true;
      const int fd = ::open((take / c.replaced).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_FALSE(blocked) << "the mux waited for a writer";
    const auto r = running.get();
    EXPECT_EQ(reports.str(), c.report);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(r->narration);
      EXPECT_EQ(streamCount(output(), "a"), 0);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::missingFile);
    EXPECT_EQ(r.error().description(), c.error);
    EXPECT_FALSE(fs::exists(output()));
  }
}

// Puts a FIFO at a take file's name at one moment of the mux: after the mux has looked at the file,
// just before the media layer opens it again.
class SwappingComposer final : public platform::media::MovieComposer {
 public:
  enum class At { loadTracks, loadTimeRange, exportPassthrough };
  SwappingComposer(platform::media::MovieComposer& real, std::string path, At at)
      : real_(real), path_(std::move(path)), at_(at) {}
  std::expected<std::vector<platform::media::AssetTrack>, platform::media::MediaError> loadTracks(
      const std::string& path, platform::media::MediaType type) override {
    if (at_ == At::loadTracks && path == path_) swap();
    return real_.loadTracks(path, type);
  }
  std::expected<platform::media::TimeRange, platform::media::MediaError> loadTimeRange(
      const platform::media::AssetTrack& track) override {
    if (at_ == At::loadTimeRange && track.path == path_) swap();
    return real_.loadTimeRange(track);
  }
  bool canExportPassthrough() const override { return real_.canExportPassthrough(); }
  platform::media::ExportResult exportPassthrough(const platform::media::MutableComposition& composition,
                                                  const platform::media::ExportSettings& settings) override {
    if (at_ == At::exportPassthrough) swap();
    return real_.exportPassthrough(composition, settings);
  }

 private:
  void swap() {
    if (swapped_) return;
    swapped_ = true;
    const std::string fifo = path_ + ".fifo";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_EQ(::rename(fifo.c_str(), path_.c_str()), 0);
  }

  platform::media::MovieComposer& real_;
  std::string path_;
  At at_;
  bool swapped_ = false;
};

// A file looked at and found regular, then swapped for a FIFO before the media layer reads it: the
// media layer looks again at what it opened, and never waits. The test bounds itself as above.
TEST_F(TakeMuxTest, AFileSwappedForAFifoAfterTheCheckIsNeverWaitedFor) {
  using At = SwappingComposer::At;
  struct Case {
    const char* name;
    Take take;
    const char* swapped;
    At at;
    std::string error;   // empty when the mux succeeds without narration
    std::string report;  // on standard error
  };
  const std::string notRegular = ": not a regular file";
  const Case cases[] = {
      {"the video, as its tracks are loaded", {.video = "video.mov"}, "video.mov", At::loadTracks,
       "cannot open " + take / "video.mov" + notRegular, ""},
      {"a later segment, as its time range is loaded",
       {.segments = {{{"video.mov", 0}, {"video.1.mov", 1500}}}},
       "video.1.mov",
       At::loadTimeRange,
       "cannot open " + take / "video.1.mov" + notRegular,
       ""},
      {"the video, as the movie is exported", {.video = "video.mov"}, "video.mov", At::exportPassthrough,
       "export failed: cannot open " + take / "video.mov" + notRegular, ""},
      {"the narration, as its tracks are loaded",
       {.video = "video.mov", .narration = "narration.m4a"},
       "narration.m4a",
       At::loadTracks,
       "",
       "narration skipped, muxing video only: cannot open " + take / "narration.m4a" + notRegular + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    reports.str("");
    write(c.take);
    SwappingComposer swapping(composer, take / c.swapped, c.at);
    auto running =
        std::async(std::launch::async, [&] { return TakeMux::mux(take.path(), output(), swapping, reports); });
    bool blocked = false;
    for (int i = 0; running.wait_for(i == 0 ? 60s : 100ms) != std::future_status::ready; ++i) {
      blocked = true;
      const int fd = ::open((take / c.swapped).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    EXPECT_FALSE(blocked) << "the mux waited for a writer";
    const auto r = running.get();
    EXPECT_EQ(reports.str(), c.report);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_FALSE(r->narration);
      EXPECT_EQ(streamCount(output(), "a"), 0);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description(), c.error);
    // Nothing at the output, nothing left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir.path()), fs::directory_iterator()), 0);
  }
}

// Runs the mux in a child process, which can be killed should it never end; its exit status (0 for
// a movie, 1 for a failure, 128 + the signal for a crash), or nothing when it outlived `bound`.
std::optional<int> muxInChild(const std::string& takeDir, const std::string& output,
                              std::chrono::milliseconds bound) {
  const pid_t pid = ::fork();
  if (pid < 0) return 128;
  if (pid == 0) {
    platform::media::FfmpegMovieComposer composer;
    std::ostringstream reports;
    ::_exit(TakeMux::mux(takeDir, output, composer, reports) ? 0 : 1);
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd p{pidfd, POLLIN, 0};
  const bool ended = pidfd >= 0 && ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
  if (pidfd >= 0) ::close(pidfd);
  if (!ended) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!ended) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A swapper puts the movie and a FIFO at the video's name in turn, as fast as it can, while the mux
// runs again and again: each run ends, with the movie or a failure, and leaves nothing beside the
// output.
TEST_F(TakeMuxTest, AFifoSwappedInAndOutWhileMuxingNeverHoldsIt) {
  write({.video = "video.mov"});
  fs::create_hard_link(take / "video.mov", take / "real.mov");
  std::atomic<bool> stop{false};
  std::thread swapper([&stop, real = take / "real.mov", a = take / "a", b = take / "b",
                       video = take / "video.mov"] {
    while (!stop.load()) {
      (void)::link(real.c_str(), a.c_str());
      (void)::rename(a.c_str(), video.c_str());
      (void)::mkfifo(b.c_str(), 0644);
      (void)::rename(b.c_str(), video.c_str());
    }
  });
  constexpr int kRuns = 40;
  int movies = 0, failures = 0, held = 0;
  for (int i = 0; i < kRuns && held == 0; ++i) {
    const auto status = muxInChild(take.path(), output(), 60s);
    if (!status) {
      ++held;
    } else if (*status == 0) {
      ++movies;
    } else {
      EXPECT_EQ(*status, 1) << "run " << i;
      ++failures;
    }
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(held, 0) << "a run was still waiting after 60 s (" << movies << " movies, " << failures
                     << " failures before it)";
  for (const auto& e : fs::directory_iterator(outDir.path())) {
    EXPECT_EQ(e.path().filename(), "joined.mov");
  }
}

// A time beyond the take's clock (signed 64-bit nanoseconds from t0) is an error of take.json that
// names its key; within it, the duration reported is the one the written movie's header holds.
TEST_F(TakeMuxTest, TimesTheTakeCannotHoldAreTakeJsonErrors) {
  struct Case {
    const char* name;
    Take take;
    std::string error;  // empty when the mux succeeds
  };
  const std::string segmentError = R"(take.json: key "video_segments.start_pts_ms" is not a time the take can hold)";
  const std::string narrationError = R"(take.json: key "narration_start_ms" is not a time the take can hold)";
  const Case cases[] = {
      {"a later segment 9.3e15 ms in", {.segments = {{{"video.mov", 0}, {"video.1.mov", 9.3e15}}}}, segmentError},
      {"the first segment 1e17 ms in", {.segments = {{{"video.mov", 1e17}}}}, segmentError},
      {"a segment 1e17 ms before t0", {.segments = {{{"video.mov", 0}, {"video.1.mov", -1e17}}}}, segmentError},
      {"narration 9.3e15 ms after t0", {.narration = "narration.m4a", .narrationStartMs = 9.3e15}, narrationError},
      {"narration 1e17 ms before t0", {.narration = "narration.m4a", .narrationStartMs = -1e17}, narrationError},
      {"narration 0.3 ms after t0", {.narration = "narration.m4a", .narrationStartMs = 0.3}, ""},
      // An hour's take: 1e12 ms lies three decades past its end.
      {"a later segment 1e12 ms in", {.segments = {{{"video.mov", 0}, {"video.1.mov", 1e12}}}}, segmentError},
      {"narration 1e12 ms after t0", {.narration = "narration.m4a", .narrationStartMs = 1e12}, narrationError},
      {"a segment just after the end", {.segments = {{{"video.mov", 0}, {"video.1.mov", 3'600'001.5}}}},
       segmentError},
      {"a segment at the end", {.segments = {{{"video.mov", 0}, {"video.1.mov", 3'600'000}}}}, ""},
      // Without its end the take ends with its last segment: video.mov's pictures end 1.5 s in, and
      // video.1.mov's laid after them 2.7 s in. The narration file need not be there.
      {"narration 1e12 ms after t0, no end",
       {.narration = "narration.m4a", .narrationStartMs = 1e12, .endedUTC = std::nullopt},
       narrationError},
      {"narration 6 s after t0, no end",
       {.narration = "narration.m4a", .narrationStartMs = 6000, .endedUTC = std::nullopt},
       narrationError},
      {"narration 6 s after t0 without its file, no end",
       {.narrationStartMs = 6000, .endedUTC = std::nullopt},
       narrationError},
      {"narration just after the video, no end",
       {.narration = "narration.m4a", .narrationStartMs = 1500.5, .endedUTC = std::nullopt},
       narrationError},
      {"narration where the video ends, no end",
       {.narration = "narration.m4a", .narrationStartMs = 1500, .endedUTC = std::nullopt},
       ""},
      {"narration after the last segment, no end",
       {.segments = {{{"video.mov", 0}, {"video.1.mov", 1500}}}, .narration = "narration.m4a",
        .narrationStartMs = 2800, .endedUTC = std::nullopt},
       narrationError},
      {"narration within the last segment, no end",
       {.segments = {{{"video.mov", 0}, {"video.1.mov", 1500}}}, .narration = "narration.m4a",
        .narrationStartMs = 2000, .endedUTC = std::nullopt},
       ""},
      {"narration 1.5 s before t0, no end",
       {.narration = "narration.m4a", .narrationStartMs = -1500, .endedUTC = std::nullopt},
       ""},
      // A segment's own end bounds its start all the same.
      {"a segment 1e12 ms in that ends 5 s in, no end",
       {.segments = {{{"video.mov", 0}, {"video.1.mov", 1e12, 5000}}}, .endedUTC = std::nullopt},
       R"(take.json: key "video_segments.start_pts_ms" is later than the segment's "end_pts_ms")"},
      {"a segment starting where it ends", {.segments = {{{"video.mov", 0}, {"video.1.mov", 1500, 1500}}}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    write(c.take);
    writeFile(output(), "an earlier movie");
    const auto r = mux();
    if (!c.error.empty()) {
      if (r) {
        ADD_FAILURE() << "muxed, " << r->durationMs << " ms";
        continue;
      }
      EXPECT_EQ(r.error().kind, Kind::manifest);
      EXPECT_EQ(r.error().description(), c.error);
      EXPECT_EQ(readFile(output()), "an earlier movie");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->narration, c.take.narration.has_value());
    // ffprobe prints microseconds.
    EXPECT_NEAR(r->durationMs / 1000, formatDuration(output()), 1e-6);
  }
}

// The take's times in each form RFC 3339 gives them keep the end check on: each take ends 5 s after
// t0, so a segment 5001 ms in is joined and one 5001.5 ms in is refused. A time that cannot be read,
// or an end before t0, is an error of take.json naming its key, whatever the segments.
TEST_F(TakeMuxTest, TakeTimesInAnyRfc3339FormKeepTheEndCheck) {
  struct Case {
    const char* name;
    std::string t0;
    std::optional<std::string> ended;
    std::string error;  // empty when the take's end reads as 5 s after t0
  };
  const std::string t0 = "2026-01-01T00:00:00.000Z";
  const std::string notATime = R"(take.json: key "ended_utc" is not an RFC 3339 time)";
  const std::string early = R"(take.json: key "ended_utc" is earlier than "t0_utc")";
  const std::string lateSegment = R"(take.json: key "video_segments.start_pts_ms" is not a time the take can hold)";
  const Case cases[] = {
      {"as written", t0, "2026-01-01T00:00:05.000Z", ""},
      {"without a fraction", t0, "2026-01-01T00:00:05Z", ""},
      {"six fraction digits", t0, "2026-01-01T00:00:05.000000Z", ""},
      {"lower-case t and z", t0, "2026-01-01t00:00:05.000z", ""},
      {"the same instant at +14:00", t0, "2026-01-01T14:00:05.000+14:00", ""},
      {"t0 at +09:00", "2026-01-01T09:00:00+09:00", "2026-01-01T00:00:05.000Z", ""},
      {"a leap second", "2016-12-31T23:59:55.000Z", "2016-12-31T23:59:60Z", ""},
      {"14 hours before t0 at +14:00", t0, "2026-01-01T00:00:05.000+14:00", early},
      {"a millisecond before t0", t0, "2025-12-31T23:59:59.999Z", early},
      {"second 60 where no leap second falls", t0, "2026-01-01T00:00:60.000Z", notATime},
      {"no zone", t0, "2026-01-01T00:00:05.000", notATime},
      {"a space for the T", t0, "2026-01-01 00:00:05.000Z", notATime},
      {"garbage", t0, "yesterday", notATime},
      {"empty", t0, "", notATime},
      {"an unreadable t0", "yesterday", "2026-01-01T00:00:05.000Z",
       R"(take.json: key "t0_utc" is not an RFC 3339 time)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const double start : {5001.0, 5001.5, 1e9}) {
      SCOPED_TRACE(start);
      clear();
      write({.segments = {{{"video.mov", 0}, {"video.1.mov", start}}}, .endedUTC = c.ended, .t0UTC = c.t0});
      writeFile(output(), "an earlier movie");
      const auto r = mux();
      std::string error = c.error;
      if (error.empty() && start > 5001) error = lateSegment;
      if (error.empty()) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_NEAR(r->durationMs, 6201, 1e-2);
        EXPECT_NEAR(formatDuration(output()), 6.201, 1e-6);
        continue;
      }
      if (r) {
        ADD_FAILURE() << "muxed, " << r->durationMs << " ms";
        continue;
      }
      EXPECT_EQ(r.error().description(), error);
      EXPECT_EQ(readFile(output()), "an earlier movie");
    }
  }
}

struct Shown {
  double time;  // seconds
  int width, height;
};

TEST_F(TakeMuxTest, SegmentsAreLaidEndToEndWithoutReencoding) {
  struct Case {
    const char* name;
    Take take;
    int64_t segments;
    double durationMs;
    std::vector<Shown> firstPictures;  // the first picture of each segment that added video
  };
  const Case cases[] = {
      {"video alone", {.video = "video.mov"}, 1, 1500, {{0, 160, 96}}},
      {"overlapping", {.segments = {{{"video.mov", 0}, {"video.1.mov", 1000}}}}, 2, 2700,
       {{0, 160, 96}, {1.5, 96, 64}}},
      {"a gap", {.segments = {{{"video.mov", 0}, {"video.1.mov", 2000}}}}, 2, 3200, {{0, 160, 96}, {2.0, 96, 64}}},
      {"an empty segment between",
       {.segments = {{{"video.mov", 0}, {"empty.mov", 1500}, {"video.1.mov", 1500}}}}, 3, 2700,
       {{0, 160, 96}, {1.5, 96, 64}}},
      {"a late first segment", {.segments = {{{"video.1.mov", 500}, {"video.mov", 1700}}}}, 2, 3200,
       {{0.5, 96, 64}, {1.7, 160, 96}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.take);
    const auto r = mux();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (TakeMux::Result{output(), c.durationMs, c.segments, false}));
    EXPECT_NEAR(formatDuration(output()), c.durationMs / 1000, 1e-6);
    EXPECT_EQ(streamCount(output(), "a"), 0);

    // Every picture decodes, each segment's at its size from its start time.
    const auto frames = videoFrames(output());
    for (const Shown& s : c.firstPictures) {
      const auto f = std::find_if(frames.begin(), frames.end(),
                                  [&](const Frame& x) { return std::abs(x.time - s.time) < 1e-6; });
      ASSERT_NE(f, frames.end()) << s.time;
      EXPECT_EQ(f->width, s.width);
      EXPECT_EQ(f->height, s.height);
      if (f != frames.begin()) {
        EXPECT_NE(std::prev(f)->width, s.width);
      }
    }

    // The packets are the segments' own, in order; a later segment's first one carries its parameter
    // sets (VPS, SPS, PPS) before the picture.
    std::vector<Packet> inputs;
    std::vector<size_t> firstOfLater;
    for (const auto& segment : c.take.segments.value_or(std::vector<Segment>{{"video.mov", 0}})) {
      auto in = packets(take / segment.path, "video", true);
      if (in.empty()) continue;
      if (!inputs.empty()) firstOfLater.push_back(inputs.size());
      inputs.insert(inputs.end(), in.begin(), in.end());
    }
    const auto out = packets(output(), "video", true);
    ASSERT_EQ(out.size(), inputs.size());
    EXPECT_EQ(frames.size(), inputs.size());
    for (size_t i = 0; i < out.size(); ++i) {
      if (std::find(firstOfLater.begin(), firstOfLater.end(), i) == firstOfLater.end()) {
        EXPECT_EQ(out[i].hash, inputs[i].hash) << i;
        continue;
      }
      ASSERT_GT(out[i].data.size(), inputs[i].data.size());
      const std::string prefix = out[i].data.substr(0, out[i].data.size() - inputs[i].data.size());
      EXPECT_EQ(out[i].data.substr(prefix.size()), inputs[i].data) << i;
      std::vector<int> types;
      for (size_t at = 0; at + 5 <= prefix.size();) {
        const size_t len = (uint8_t(prefix[at]) << 24) | (uint8_t(prefix[at + 1]) << 16) |
                           (uint8_t(prefix[at + 2]) << 8) | uint8_t(prefix[at + 3]);
        types.push_back((uint8_t(prefix[at + 4]) >> 1) & 0x3f);
        at += 4 + len;
      }
      // x265's own SEI may follow them.
      ASSERT_GE(types.size(), 3u);
      EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 3), (std::vector<int>{32, 33, 34}));
    }
  }
}

TEST_F(TakeMuxTest, NarrationIsPlacedAtItsOffsetOrLeftOutWithAReport) {
  const auto narrationPackets = packets(*source_ / "narration.m4a", "audio");
  const auto narrationAudio = decodedAudio(*source_ / "narration.m4a");
  ASSERT_TRUE(narrationAudio);
  const double narrationSeconds = formatDuration(*source_ / "narration.m4a");
  struct Case {
    const char* name;
    std::optional<std::string> narration;
    std::optional<double> startMs;
    bool removeFile;
    bool included;
    std::string report;
    double firstAudio;       // seconds, when included
    int64_t cutSamples;      // left out at the start
    size_t firstPacket;      // the narration's packet the movie's audio starts with
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, false, false, "", 0, 0, 0},
      {"a missing file", "narration.m4a", 250.0, true, false,
       "narration skipped, muxing video only: missing narration.m4a\n", 0, 0, 0},
      {"a path outside the take", "../narration.m4a", std::nullopt, false, false,
       "narration skipped, muxing video only: missing ../narration.m4a\n", 0, 0, 0},
      {"a name that would drive a terminal", "n\x1b]0;pwned\x07\r\n.m4a", std::nullopt, false, false,
       "narration skipped, muxing video only: missing n\\x1b]0;pwned\\x07\\r\\n.m4a\n", 0, 0, 0},
      {"at t0", "narration.m4a", std::nullopt, false, true, "", 0, 0, 0},
      {"1.5 s after t0", "narration.m4a", 1500.0, false, true, "", 1.5, 0, 0},
      // 72000 samples cut: the movie starts one AAC frame of pre-roll before the cut (packet 69 of
      // 1024 samples), the edit list skipping 1344 samples.
      {"1.5 s before t0", "narration.m4a", -1500.0, false, true, "", 0, 72000, 69},
      {"longer before t0 than it lasts", "narration.m4a", -5000.0, false, false, "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.str("");
    write({.video = "video.mov", .narration = c.narration, .narrationStartMs = c.startMs});
    if (c.removeFile) fs::remove(take / "narration.m4a");
    const auto r = mux();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->narration, c.included);
    EXPECT_EQ(reports.str(), c.report);
    const double audioEnd = c.included ? c.firstAudio + narrationSeconds - c.cutSamples / 48000.0 : 0;
    EXPECT_NEAR(r->durationMs, std::max(1500.0, audioEnd * 1000), 1e-2);  // ffprobe prints microseconds
    EXPECT_NEAR(formatDuration(output()), r->durationMs / 1000, 1e-4);
    EXPECT_EQ(streamCount(output(), "a"), c.included ? 1 : 0);
    if (!c.included) continue;
    const auto audio = decodedAudio(output());
    ASSERT_TRUE(audio);
    EXPECT_NEAR(audio->firstTime, c.firstAudio, 1e-6);
    EXPECT_EQ(audio->samples, narrationAudio->samples - c.cutSamples);
    const auto out = packets(output(), "audio");
    ASSERT_EQ(out.size(), narrationPackets.size() - c.firstPacket);
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].hash, narrationPackets[i + c.firstPacket].hash) << i;
  }
}

// Where each packet of one kind ("video", "audio") lies in the file: its offset and size.
std::vector<std::pair<uint64_t, uint64_t>> packetPlaces(const std::string& path, const std::string& kind) {
  const auto j = ffprobe(path, std::string("-select_streams ") + kind[0] + " -show_entries packet=pos,size");
  std::vector<std::pair<uint64_t, uint64_t>> out;
  if (!j.contains("packets")) return out;
  for (const auto& p : j["packets"])
    out.emplace_back(std::stoull(p.value("pos", "0")), std::stoull(p.value("size", "0")));
  return out;
}

// What FFmpeg says while it decodes the whole file (nothing for a file that decodes cleanly).
std::string decodeErrors(const std::string& path) {
  const std::string command = "timeout 120 ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1";
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Cuts a take's file short as the export begins: it shrank after the mux had looked at it.
class ShrinkingComposer final : public platform::media::MovieComposer {
 public:
  ShrinkingComposer(platform::media::MovieComposer& real, std::string path, uint64_t size)
      : real_(real), path_(std::move(path)), size_(size) {}
  std::expected<std::vector<platform::media::AssetTrack>, platform::media::MediaError> loadTracks(
      const std::string& path, platform::media::MediaType type) override {
    return real_.loadTracks(path, type);
  }
  std::expected<platform::media::TimeRange, platform::media::MediaError> loadTimeRange(
      const platform::media::AssetTrack& track) override {
    return real_.loadTimeRange(track);
  }
  bool canExportPassthrough() const override { return real_.canExportPassthrough(); }
  platform::media::ExportResult exportPassthrough(const platform::media::MutableComposition& composition,
                                                  const platform::media::ExportSettings& settings) override {
    fs::resize_file(path_, size_);
    return real_.exportPassthrough(composition, settings);
  }

 private:
  platform::media::MovieComposer& real_;
  std::string path_;
  uint64_t size_;
};

// A take file cut short (a crash or a full disk while it was recorded, or one shrinking as the mux
// reads it) gives the movie the samples it holds whole and none cut in two, and the mux says which
// file was cut and what of it the movie keeps.
TEST_F(TakeMuxTest, ACutFileGivesWhatItHoldsWholeAndIsReported) {
  enum class Cut { insidePacket, betweenPackets, insideFragmentHeader, shrinkingAtExport };
  struct Case {
    const char* name;
    Take take;
    const char* file;
    const char* kind;
    size_t kept;  // the packet the file is cut at (or whose fragment's header is cut), and so the number kept
    Cut cut;
    std::string report;
    double durationMs;
    size_t pictures;
  };
  const std::vector<Segment> twoSegments{{"video.mov", 0}, {"video.1.mov", 1500}};
  const Case cases[] = {
      {"a picture cut in two",
       {.video = "video.mov"},
       "video.mov",
       "video",
       12,
       Cut::insidePacket,
       "the take's movie was cut: video.mov keeps 12 pictures\n",
       1200,
       12},
      {"pictures missing whole",
       {.video = "video.mov"},
       "video.mov",
       "video",
       12,
       Cut::betweenPackets,
       "the take's movie was cut: video.mov keeps 12 pictures\n",
       1200,
       12},
      // The demuxer itself leaves out a fragment whose header is cut.
      {"a fragment's header cut",
       {.video = "video.mov"},
       "video.mov",
       "video",
       10,
       Cut::insideFragmentHeader,
       "the take's movie was cut: video.mov keeps 10 pictures\n",
       1000,
       10},
      {"a movie that shrank after the mux looked at it",
       {.video = "video.mov"},
       "video.mov",
       "video",
       1,
       Cut::shrinkingAtExport,
       "the take's movie was cut: video.mov keeps 1 picture\n",
       100,
       1},
      {"a later segment",
       {.segments = twoSegments},
       "video.1.mov",
       "video",
       6,
       Cut::insidePacket,
       "the take's movie was cut: video.1.mov keeps 6 pictures\n",
       2100,
       21},
      {"a narration cut in a frame",
       {.video = "video.mov", .narration = "narration.m4a"},
       "narration.m4a",
       "audio",
       100,
       Cut::insidePacket,
       "the take's narration was cut: narration.m4a keeps 2.1 s\n",
       100 * 1024 / 48.0,
       15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear();
    reports.str("");
    write(c.take);
    const auto places = packetPlaces(take / c.file, c.kind);
    ASSERT_GT(places.size(), c.kept + 1);
    const auto& [pos, size] = places[c.kept];
    uint64_t cutAt = c.cut == Cut::betweenPackets ? pos : pos + size / 2;
    if (c.cut == Cut::insideFragmentHeader) {
      const auto fragments = platform::media::testing::movieFragments(take / c.file);
      const auto after =
          std::find_if(fragments.begin(), fragments.end(), [&](const auto& f) { return f.offset > pos; });
      ASSERT_NE(after, fragments.begin());
      cutAt = std::prev(after)->offset + 20;
    }
    std::optional<TakeMux::Result> r;
    if (c.cut == Cut::shrinkingAtExport) {
      ShrinkingComposer shrinking(composer, take / c.file, cutAt);
      auto muxed = TakeMux::mux(take.path(), output(), shrinking, reports);
      ASSERT_TRUE(muxed) << muxed.error();
      r = *muxed;
    } else {
      fs::resize_file(take / c.file, cutAt);
      auto muxed = mux();
      ASSERT_TRUE(muxed) << muxed.error();
      r = *muxed;
    }
    EXPECT_EQ(reports.str(), c.report);
    EXPECT_EQ(decodeErrors(output()), "");
    EXPECT_EQ(videoFrames(output()).size(), c.pictures);
    if (std::string(c.kind) == "audio") {
      EXPECT_EQ(packets(output(), "audio").size(), c.kept);
    }
    EXPECT_NEAR(r->durationMs, c.durationMs, 0.1);
    EXPECT_NEAR(formatDuration(output()), r->durationMs / 1000, 1e-4);
  }
}

// The media layer's answers the mux cannot get from a working FFmpeg.
class RefusingComposer final : public platform::media::MovieComposer {
 public:
  explicit RefusingComposer(platform::media::MovieComposer& real) : real_(real) {}
  std::expected<std::vector<platform::media::AssetTrack>, platform::media::MediaError> loadTracks(
      const std::string& path, platform::media::MediaType type) override {
    return real_.loadTracks(path, type);
  }
  std::expected<platform::media::TimeRange, platform::media::MediaError> loadTimeRange(
      const platform::media::AssetTrack& track) override {
    if (track.type == platform::media::MediaType::kAudio && audioRangeError) {
      return std::unexpected(platform::media::MediaError{*audioRangeError});
    }
    return real_.loadTimeRange(track);
  }
  bool canExportPassthrough() const override { return canExport; }
  platform::media::ExportResult exportPassthrough(const platform::media::MutableComposition& composition,
                                                  const platform::media::ExportSettings& settings) override {
    writeFile(settings.outputPath, "half a movie");
    if (exportResult) return *exportResult;
    return real_.exportPassthrough(composition, settings);
  }

  bool canExport = true;
  std::optional<platform::media::ExportResult> exportResult;
  std::optional<std::string> audioRangeError;

 private:
  platform::media::MovieComposer& real_;
};

TEST_F(TakeMuxTest, AnExportThatFailsLeavesTheEarlierOutput) {
  using platform::media::ExportResult;
  using platform::media::ExportStatus;
  struct Case {
    const char* name;
    bool canExport;
    ExportResult result;
    const char* description;
  };
  const Case cases[] = {
      {"no export session", false, {}, "export failed: no passthrough export session"},
      {"failed with an error", true, {ExportStatus::kFailed, platform::media::MediaError{"disk full"}},
       "export failed: disk full"},
      {"cancelled without one", true, {ExportStatus::kCancelled, std::nullopt}, "export failed: status 5"},
  };
  write({.video = "video.mov"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(output(), "an earlier movie");
    RefusingComposer refusing(composer);
    refusing.canExport = c.canExport;
    refusing.exportResult = c.result;
    const auto r = TakeMux::mux(take.path(), output(), refusing, reports);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description(), c.description);
    EXPECT_EQ(readFile(output()), "an earlier movie");
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir.path()), fs::directory_iterator()), 1);
  }
}

// Asks the mux to stop from within the media layer, as a signal would while the mux is loading the take
// or while the movie is being exported.
class StoppingComposer final : public platform::media::MovieComposer {
 public:
  StoppingComposer(platform::media::MovieComposer& real, TakeMux::Stop& stop, bool atExport)
      : real_(real), stop_(stop), atExport_(atExport) {}
  std::expected<std::vector<platform::media::AssetTrack>, platform::media::MediaError> loadTracks(
      const std::string& path, platform::media::MediaType type) override {
    return real_.loadTracks(path, type);
  }
  std::expected<platform::media::TimeRange, platform::media::MediaError> loadTimeRange(
      const platform::media::AssetTrack& track) override {
    if (!atExport_) answer = stop_.request();
    return real_.loadTimeRange(track);
  }
  bool canExportPassthrough() const override { return real_.canExportPassthrough(); }
  platform::media::ExportResult exportPassthrough(const platform::media::MutableComposition& composition,
                                                  const platform::media::ExportSettings& settings) override {
    if (atExport_) {
      answer = stop_.request();
      begun = fs::exists(settings.outputPath);
    }
    return real_.exportPassthrough(composition, settings);
  }

  std::optional<bool> answer;  // what the stop request answered
  bool begun = false;          // whether the unfinished movie was there when it came

 private:
  platform::media::MovieComposer& real_;
  TakeMux::Stop& stop_;
  bool atExport_;
};

// A stop before the movie is begun leaves nothing to remove and none is begun; one while it is made
// stops the export and removes it. Either way the mux fails as interrupted and an earlier output stays.
TEST_F(TakeMuxTest, AStoppedMuxLeavesTheEarlierOutputAndNothingBesideIt) {
  write({.segments = {{{"video.mov", 0}, {"video.1.mov", 1500}}}, .narration = "narration.m4a"});
  for (const bool atExport : {false, true}) {
    SCOPED_TRACE(atExport ? "while the movie is made" : "while the take is loaded");
    writeFile(output(), "an earlier movie");
    TakeMux::Stop stop;
    StoppingComposer stopping(composer, stop, atExport);
    const auto r = TakeMux::mux(take.path(), output(), stopping, reports, &stop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().description(), "export failed: interrupted");
    EXPECT_EQ(stopping.answer, atExport);
    EXPECT_EQ(stopping.begun, atExport);
    EXPECT_EQ(readFile(output()), "an earlier movie");
    EXPECT_EQ(std::distance(fs::directory_iterator(outDir.path()), fs::directory_iterator()), 1);
    // Once the mux has returned there is nothing left to remove.
    EXPECT_FALSE(stop.request());
  }
}

TEST_F(TakeMuxTest, ANarrationThatCannotBeLoadedIsReportedAndLeftOut) {
  write({.video = "video.mov", .narration = "narration.m4a"});
  RefusingComposer refusing(composer);
  refusing.audioRangeError = "cannot read narration.m4a: I/O error";
  const auto r = TakeMux::mux(take.path(), output(), refusing, reports);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (TakeMux::Result{output(), 1500, 1, false}));
  EXPECT_EQ(reports.str(), "narration skipped, muxing video only: cannot read narration.m4a: I/O error\n");
  EXPECT_EQ(streamCount(output(), "a"), 0);
}

TEST_F(TakeMuxTest, AnExistingOutputIsReplaced) {
  write({.video = "video.mov"});
  writeFile(output(), "an earlier movie");
  const auto r = mux();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(videoFrames(output()).size(), 15u);
  EXPECT_EQ(std::distance(fs::directory_iterator(outDir.path()), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(output().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0644 & ~static_cast<mode_t>(0) & 0077 & ~[] {
              const mode_t m = ::umask(0);
              ::umask(m);
              return m;
            }());
}

}  // namespace
}  // namespace tal::screen
