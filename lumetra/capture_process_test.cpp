// The capture subcommand as the desktop application runs it: the test build of the program, whose
// desktop is the simulated one, over pipes, with signals and the end of standard input, a reader
// that stops reading and a file-size limit; the takes read back by ffprobe. The real program under
// Xvfb, as it records, as its window is hidden for a while, as its X server goes away and as it stops
// answering.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing/child_process.h"
#include "platform/audio/testing/pulse_daemon.h"
#include "platform/display/x11_display_server.h"
#include "platform/media/testing/movie_probe.h"
#include "platform/workspace/testing/xvfb_session.h"

namespace tal::lumetra {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One run of the program with its standard input on a pipe the test holds.
class Session {
 public:
  // `ignored`: signals it starts with ignored, as under nohup; `env`: NAME=value added to its environment.
  Session(const char* program, const std::vector<std::string>& args, const std::string& display = "",
          const std::vector<int>& ignored = {}, std::vector<std::string> env = {})
      : child_(program, args, {.env = withDisplay(std::move(env), display), .unset = {"DISPLAY"}, .ignored = ignored}) {
    fds_[0] = {child_.out(), POLLIN, 0};
    fds_[1] = {child_.err(), POLLIN, 0};
  }

  // Reads until `done` holds or `seconds` passed; whether it held.
  bool waitFor(const std::function<bool()>& done, int seconds = 60) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
      if (Clock::now() >= deadline || (fds_[0].fd < 0 && fds_[1].fd < 0)) return done();
      pump(200);
    }
    return true;
  }
  bool waitForOut(const std::string& text, int seconds = 60) {
    return waitFor([&] { return out.find(text) != std::string::npos; }, seconds);
  }
  void write(std::string_view text) { ASSERT_TRUE(child_.send(text)); }
  void closeStdin() { child_.closeInput(); }
  void signal(int sig) { child_.signal(sig); }
  // Waits for the end (bounded: then the process is killed); its exit status, -1 when killed.
  int finish(int seconds = 120) {
    waitFor([] { return false; }, seconds);
    const bool killed = fds_[0].fd >= 0 || fds_[1].fd >= 0;
    if (killed) child_.signal(SIGKILL);
    const int status = child_.reap();
    return killed || status >= 128 ? -1 : status;
  }

  std::string out, err;
  pid_t pid() const { return child_.pid(); }

 private:
  static std::vector<std::string> withDisplay(std::vector<std::string> env, const std::string& display) {
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
  }
  void pump(int millis) {
    if (::poll(fds_, 2, millis) <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (fds_[i].fd < 0 || !(fds_[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds_[i].fd, buf, sizeof buf);
      if (n <= 0) {
        i == 0 ? child_.closeOutput() : child_.closeError();
        fds_[i].fd = -1;
      } else {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      }
    }
  }

  base::testing::ChildProcess child_;
  pollfd fds_[2] = {};
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

bool hasLine(const std::string& text, const std::string& line) {
  const auto lines = linesOf(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The take id (a version-7 UUID) of a transcript.
std::string takeIDOf(const std::string& out) {
  std::smatch m;
  const std::regex re("^take ([0-9a-f-]{36}) \u2192 ");
  return std::regex_search(out, m, re) ? m[1].str() : "";
}

// Ids and times out of a transcript: the take id becomes <id>, every number with the padding
// before it " #".
std::string masked(std::string text) {
  text = std::regex_replace(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"), "<id>");
  return std::regex_replace(text, std::regex(" *-?[0-9]+(\\.[0-9]+)?(e[-+][0-9]+)?"), " #");
}

class CaptureProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("lumetra_capture_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string take(const std::string& name) { return (root_ / name).string(); }
  fs::path root_;
};

TEST_F(CaptureProcess, SyntheticTakeForOneSecond) {
  const std::string dir = take("one");
  fs::create_directories(dir);
  std::ofstream(dir + "/.hidden") << "names that begin with a dot do not count";
  Session s(TAL_LUMETRA_SIM, {"capture", "--synthetic", "64x64", "--seconds", "1", "--out", dir});
  const int status = s.finish();
  EXPECT_EQ(status, 0) << s.err;
  EXPECT_EQ(s.err, "");
  const std::string expected =
      "take <id> \u2192 " + dir +
      "\n"
      "subject synthetic 64x64, 10 fps, pixel format rgbahalf (bgra fallback allowed), quality 0.9, 1.0 s\n"
      "side channels: pointer-ax\n"
      "start: \u2192 permission (+0.0 ms) \u2014 synthetic: no TCC involved\n"
      "start: \u2192 shareableContent (permission took 1.0 ms, +1.0 ms total) \u2014 synthetic: skipped\n"
      "start: \u2192 streamConfigured (shareableContent took 1.0 ms, +1.0 ms total) \u2014 target: window - lumetra "
      "(synthetic) \"synthetic test pattern 64x64\" 32x32 pt @0,0 on disp_1 \u00d72.0\n"
      "start: \u2192 firstFrameArrived (streamConfigured took 1.0 ms, +1.0 ms total) \u2014 output 64x64 px, 10 fps, "
      "rgbahalf \u2192 HEVC Main10, queueDepth 4\n"
      "start: \u2192 capturing (firstFrameArrived took 1.0 ms, +1.0 ms total) \u2014 first frame 64x64 px, 1.0 ms "
      "after "
      "startCapture returned\n"
      "side channel pointer-ax: started\n"
      "stopping: --seconds 1.0 elapsed\n"
      "--- start (named states; no deadline) ---\n"
      "  permission              1.0 ms\n"
      "  shareableContent        1.0 ms\n"
      "  streamConfigured        1.0 ms\n"
      "  firstFrameArrived       1.0 ms\n"
      "  first-frame latency 1.0 ms since start (1.0 ms after startCapture returned)\n"
      "--- clock (PTS \u2192 HostClock, verified at the first frame) ---\n"
      "  t0 = first frame: t_host_ns 1; provisional anchor \u2192 t0 = 1.000 ms\n"
      "  SCStreamFrameInfo.displayTime: n/a (synthetic)\n"
      "  callback arrival \u2212 PTS = 0.000 ms\n"
      "  first frame 64x64 px, contentScale 1.0, scaleFactor n/a, contentRect n/a\n"
      "--- frames ---\n"
      "  delivered (written) : 10\n"
      "  incomplete          : 0 (idle 0, blank 0, suspended 0, started 0, stopped 0, unknown 0, no image 0)\n"
      "  dropped             : 0 (encoder busy 0, writer failed 0, non-monotonic 0, after stop 0, not captured 0)\n"
      "  scaled (non-native) : 0\n"
      "  effective fps       : 9.93 over 1.007 s (configured 10)\n"
      "--- video ---\n"
      "  pixel format        : rgbahalf \u2192 HEVC Main10\n"
      "  configured output   : 64x64 px (target 32x32 pt \u00d7 2.0)\n"
      "  video.mov  64x64  10 frames  [0.000 \u2192 1007.347 ms]\n"
      "  file size           : 3900 bytes (0.00 MB)\n"
      "  duration            : 1.007 s\n"
      "--- geometry ---\n"
      "  no transitions\n"
      "stop reason: --seconds 1.0 elapsed\n"
      "manifest: " +
      dir + "/take.json\n";
  EXPECT_EQ(masked(s.out), masked(expected));
  // What the take asked for, unmasked.
  for (const std::string line : {"subject synthetic 64x64, 10 fps, pixel format rgbahalf (bgra fallback allowed), "
                                 "quality 0.9, 1.0 s",
                                 "stopping: --seconds 1.0 elapsed", "stop reason: --seconds 1.0 elapsed",
                                 "  configured output   : 64x64 px (target 32x32 pt \u00d7 2.0)"}) {
    EXPECT_TRUE(hasLine(s.out, line)) << line;
  }

  const auto manifest = nlohmann::json::parse(readFile(dir + "/take.json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : manifest.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"backing_scale", "ended_utc", "layers", "t0_host_ns", "t0_utc", "take_id",
                                            "target", "video", "video_height", "video_width"}));
  EXPECT_EQ(manifest["take_id"], takeIDOf(s.out));
  EXPECT_EQ(manifest["video"], "video.mov");
  EXPECT_EQ(manifest["video_width"], 64);
  EXPECT_EQ(manifest["video_height"], 64);
  EXPECT_EQ(manifest["backing_scale"], 2.0);
  EXPECT_EQ(manifest["target"]["kind"], "window");
  ASSERT_FALSE(manifest["layers"].empty());
  for (const auto& layer : manifest["layers"])
    EXPECT_TRUE(fs::exists(dir + "/" + layer.get<std::string>() + "/layer.json"));
  EXPECT_LT(manifest["t0_utc"].get<std::string>(), manifest["ended_utc"].get<std::string>());

  const auto probe = platform::media::testing::probeMovie(dir + "/video.mov");
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->codecName, "hevc");
  EXPECT_EQ(probe->width, 64);
  EXPECT_EQ(probe->height, 64);
  EXPECT_GT(probe->decodedFrames, 0);
}

// Driven by the desktop application: the ready line, a mark, and the end of input as the stop. No
// deadline for an infinite duration.
TEST_F(CaptureProcess, StandardInputDrivesATakeWithoutDeadline) {
  const std::string dir = take("driven");
  Session s(TAL_LUMETRA_SIM,
            {"capture", "--synthetic", "64x64", "--seconds", "inf", "--stop-on-stdin-close", "--out", dir});
  ASSERT_TRUE(s.waitForOut("\"event\":\"ready\"")) << s.out << s.err;
  EXPECT_TRUE(hasLine(s.out,
                      "SCREEN_EVENT "
                      "{\"camera\":false,\"event\":\"ready\",\"kind\":\"window\",\"narration\":false,"
                      "\"pointer\":true,\"shortcuts\":false}"))
      << s.out;
  EXPECT_TRUE(hasLine(s.out,
                      "subject synthetic 64x64, 10 fps, pixel format rgbahalf (bgra fallback allowed), quality "
                      "0.9, inf s"))
      << s.out;
  s.write("mark\ncamera-rect 0.5 0.5 0.2 true drag\nhello\n");
  ASSERT_TRUE(s.waitForOut("\"event\":\"marked\"")) << s.out << s.err;
  EXPECT_TRUE(s.waitFor([&] { return s.err.find("ignored stdin command 'hello'") != std::string::npos; })) << s.err;
  EXPECT_TRUE(std::regex_search(s.out, std::regex("SCREEN_EVENT \\{\"event\":\"marked\",\"seq\":1,\"t_ms\":[0-9]+,"
                                                  "\"t_utc\":\"[^\"]+\"\\}\n")))
      << s.out;
  s.closeStdin();
  EXPECT_EQ(s.finish(), 0) << s.err;
  EXPECT_TRUE(hasLine(s.out, "stopping: SIGINT")) << s.out;
  EXPECT_TRUE(hasLine(s.out, "stop reason: SIGINT")) << s.out;
  EXPECT_EQ(s.err,
            "lumetra: camera-rect ignored: no camera in this take\n"
            "lumetra: ignored stdin command 'hello'\n");
  EXPECT_TRUE(fs::exists(dir + "/take.json"));
}

// A display take with the camera and shortcut side channels on the simulated camera and keyboard.
TEST_F(CaptureProcess, CameraAndShortcuts) {
  const std::string dir = take("camera");
  Session s(TAL_LUMETRA_SIM, {"capture", "--display", "1", "--seconds", "2", "--camera", "default", "--shortcuts",
                              "--stop-on-stdin-close", "--out", dir});
  ASSERT_TRUE(s.waitForOut("\"event\":\"ready\"")) << s.out << s.err;
  EXPECT_TRUE(hasLine(s.out,
                      "SCREEN_EVENT "
                      "{\"camera\":true,\"event\":\"ready\",\"kind\":\"display\",\"narration\":false,"
                      "\"pointer\":true,\"shortcuts\":true}"))
      << s.out;
  s.write("camera-rect 0.25 0.75 0.2 true drag\n");
  EXPECT_EQ(s.finish(), 0) << s.err;
  EXPECT_TRUE(hasLine(s.out, "side channel camera: started (default)")) << s.out;
  EXPECT_TRUE(hasLine(s.out, "side channel shortcuts: listening")) << s.out;
  // The camera's kind on standard error; its name only in the event.
  EXPECT_EQ(s.err, "camera: recording (built-in)\n");
  EXPECT_TRUE(hasLine(s.out,
                      "SCREEN_EVENT "
                      "{\"event\":\"camera\",\"name\":\"Sim Camera\",\"state\":\"recording\",\"unique_id\":"
                      "\"sim-camera-1\"}"))
      << s.out;
  EXPECT_TRUE(std::regex_search(s.out, std::regex("\ncamera: camera\\.mov offset -?[0-9]+ ms, [0-9]+ frames[^\n]*\n")))
      << s.out;

  const auto manifest = nlohmann::json::parse(readFile(dir + "/take.json"));
  ASSERT_TRUE(manifest.contains("camera")) << manifest.dump();
  EXPECT_EQ(manifest["camera"]["file"], "camera.mov");
  const auto probe = platform::media::testing::probeMovie(dir + "/camera.mov");
  ASSERT_TRUE(probe.has_value());
  EXPECT_GT(probe->decodedFrames, 0);
  std::vector<std::string> layers = manifest["layers"];
  const auto hasKind = [&](std::string_view kind) {
    return std::any_of(layers.begin(), layers.end(),
                       [&](const std::string& l) { return l.starts_with("layers/" + std::string(kind) + "."); });
  };
  EXPECT_TRUE(hasKind("camera-layout")) << manifest["layers"].dump();
  EXPECT_TRUE(hasKind("shortcuts")) << manifest["layers"].dump();
}

// SIGINT mid-take stops it like the end of input; a second one during the stop changes nothing.
TEST_F(CaptureProcess, InterruptMidTake) {
  const std::string dir = take("interrupted");
  Session s(TAL_LUMETRA_SIM, {"capture", "--synthetic", "64x64", "--seconds", "60", "--out", dir});
  ASSERT_TRUE(s.waitForOut("side channel pointer-ax: started\n")) << s.out << s.err;
  s.signal(SIGINT);
  ASSERT_TRUE(s.waitForOut("stopping: SIGINT\n")) << s.out << s.err;
  s.signal(SIGTERM);
  EXPECT_EQ(s.finish(), 0) << s.err;
  EXPECT_TRUE(hasLine(s.out, "stop reason: SIGINT"));
  EXPECT_TRUE(fs::exists(dir + "/take.json"));
}

// The signals that end a take from outside, on the program itself: a closed terminal (SIGHUP) or a
// dropped session ends it as SIGTERM and SIGINT do, the take finished and written, status 0.
TEST_F(CaptureProcess, EverySignalThatEndsATakeFinishesIt) {
  for (const int sig : {SIGHUP, SIGTERM, SIGINT}) {
    const std::string name = sigabbrev_np(sig);
    const std::string dir = take("signal-" + name);
    Session s(TAL_LUMETRA, {"capture", "--synthetic", "320x240", "--out", dir});
    ASSERT_TRUE(s.waitForOut("side channel pointer-ax: started\n")) << name << "\n" << s.out << s.err;
    s.signal(sig);
    EXPECT_EQ(s.finish(), 0) << name << "\n" << s.out << s.err;
    EXPECT_TRUE(hasLine(s.out, "stopping: SIGINT")) << name << "\n" << s.out;
    EXPECT_TRUE(hasLine(s.out, "stop reason: SIGINT")) << name << "\n" << s.out;
    ASSERT_TRUE(hasLine(s.out, "manifest: " + dir + "/take.json")) << name << "\n" << s.out;
    const auto manifest = nlohmann::json::parse(readFile(dir + "/take.json"));
    EXPECT_EQ(manifest["video"], "video.mov") << name;
    std::smatch written;
    ASSERT_TRUE(std::regex_search(s.out, written, std::regex("\n  delivered \\(written\\) : ([0-9]+)\n"))) << s.out;
    const auto probe = platform::media::testing::probeMovie(dir + "/video.mov");
    ASSERT_TRUE(probe.has_value()) << name;
    EXPECT_EQ(probe->decodedFrames, std::stoll(written[1].str())) << name;
    EXPECT_GT(probe->decodedFrames, 0) << name;
  }
}

// A take killed outright keeps its narration up to its last whole second, as it keeps its video: each
// fragment of narration.m4a reaches the file once complete. The real program records a tone through
// a private sound server's test microphone.
TEST_F(CaptureProcess, KilledTakeKeepsItsNarration) {
  using platform::audio::testing::PulseDaemon;
  if (!PulseDaemon::available() && std::getenv("CI") == nullptr) GTEST_SKIP() << "pulseaudio is not installed";
  std::string why;
  auto daemon = PulseDaemon::start(&why);
  ASSERT_TRUE(daemon) << "the PulseAudio daemon did not start: " << why;
  daemon->spawn({"paplay", "-d", PulseDaemon::kFeedSink, daemon->writeToneWav("tone.wav", 1000, 120, 0.1)});
  const std::string dir = take("killed-narration");
  Session s(TAL_LUMETRA,
            {"capture", "--synthetic", "64x64", "--narration", "--no-pointer", "--stop-on-stdin-close", "--out", dir},
            "", {}, {"PULSE_SERVER=" + daemon->server()});
  // A level line comes for each tenth of a second of narration: forty of them are four seconds.
  const auto levels = [&] {
    size_t n = 0;
    for (size_t at = s.out.find("\"event\":\"level\""); at != std::string::npos;
         at = s.out.find("\"event\":\"level\"", at + 1))
      ++n;
    return n;
  };
  ASSERT_TRUE(s.waitFor([&] { return levels() >= 40; })) << s.out << s.err;
  s.signal(SIGKILL);
  EXPECT_EQ(s.finish(), -1);

  const auto narration = platform::media::testing::probeAudio(dir + "/narration.m4a");
  ASSERT_TRUE(narration.has_value()) << "ffprobe cannot read the narration of the killed take";
  EXPECT_EQ(narration->codecName, "aac");
  // The whole seconds before the last one begun; the tone is in them.
  EXPECT_GE(narration->durationSeconds, 2.0);
  EXPECT_NEAR(narration->maxVolumeDb, -20.0, 2.0);
  const auto video = platform::media::testing::probeMovie(dir + "/video.mov");
  ASSERT_TRUE(video.has_value());
  EXPECT_GT(video->decodedFrames, 0);
}

// Ctrl-C, SIGTERM or a closed terminal while a long mux is making its movie: the unfinished movie
// beside the output is removed and the program ends by that signal, the output as it was. The signal
// comes once the unfinished movie is there. A closed terminal is no stop for a mux run under nohup.
TEST_F(CaptureProcess, AnInterruptedMuxRemovesItsUnfinishedMovie) {
  const std::string source = take("source");
  {
    Session s(TAL_LUMETRA_SIM, {"capture", "--synthetic", "64x64", "--seconds", "1", "--no-pointer", "--out", source});
    ASSERT_EQ(s.finish(), 0) << s.err;
  }
  // The one recorded segment, listed two hundred times.
  const std::string dir = take("long");
  fs::create_directories(dir);
  auto manifest = nlohmann::json::parse(readFile(source + "/take.json"));
  manifest.erase("ended_utc");
  manifest["video_segments"] = nlohmann::json::array();
  for (int i = 0; i < 200; ++i) {
    const std::string name = i == 0 ? "video.mov" : "video." + std::to_string(i) + ".mov";
    fs::copy_file(source + "/video.mov", dir + "/" + name);
    manifest["video_segments"].push_back({{"path", name},
                                          {"start_pts_ms", i * 1000.0},
                                          {"end_pts_ms", (i + 1) * 1000.0},
                                          {"width", 64},
                                          {"height", 64}});
  }
  std::ofstream(dir + "/take.json") << manifest.dump();

  const std::string output = take("joined.mov");
  const auto unfinished = [&](pid_t pid) {
    const std::string prefix = "joined.mov.tmp-" + std::to_string(pid) + "-";
    for (const auto& e : fs::directory_iterator(root_)) {
      if (e.path().filename().string().starts_with(prefix)) return true;
    }
    return false;
  };
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string name = sigabbrev_np(sig);
    SCOPED_TRACE(name);
    std::ofstream(output) << "an earlier movie";
    base::testing::ChildProcess child(TAL_LUMETRA, {"mux", "--take", dir, "--out", output}, {.unset = {"DISPLAY"}});
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    bool begun = false;
    while (!(begun = unfinished(child.pid())) && Clock::now() < deadline &&
           child.waitExit(std::chrono::milliseconds(10)) == -1) {
    }
    ASSERT_TRUE(begun) << "the mux never began its movie";
    child.signal(sig);
    EXPECT_EQ(child.waitExit(std::chrono::seconds(60)), 128 + sig);
    EXPECT_FALSE(unfinished(child.pid()));
    EXPECT_EQ(readFile(output), "an earlier movie");
  }
  // Under nohup a closed terminal changes nothing: the movie is made.
  std::ofstream(output) << "an earlier movie";
  base::testing::ChildProcess child(TAL_LUMETRA, {"mux", "--take", dir, "--out", output},
                                    {.unset = {"DISPLAY"}, .ignored = {SIGHUP}});
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!unfinished(child.pid()) && Clock::now() < deadline && child.waitExit(std::chrono::milliseconds(10)) == -1) {
  }
  child.signal(SIGHUP);
  EXPECT_EQ(child.waitExit(std::chrono::seconds(120)), 0);
  const auto joined = platform::media::testing::probeMovie(output);
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(joined->decodedFrames, 2000);
}

// A take started under nohup (SIGHUP ignored) or as an asynchronous command of a script (SIGINT
// ignored) keeps that signal ignored: sent at the take's first line, before the take can be stopped,
// and again mid-take, it changes nothing, and the take runs its time.
TEST_F(CaptureProcess, ASignalInheritedAsIgnoredStaysIgnored) {
  for (const int sig : {SIGHUP, SIGINT}) {
    const std::string name = sigabbrev_np(sig);
    const std::string dir = take("ignored-" + name);
    Session s(TAL_LUMETRA, {"capture", "--synthetic", "320x240", "--seconds", "2", "--out", dir}, "", {sig});
    ASSERT_TRUE(s.waitFor([&] { return s.out.find('\n') != std::string::npos; })) << name << "\n" << s.out << s.err;
    EXPECT_TRUE(s.out.starts_with("take ")) << name << "\n" << s.out;
    s.signal(sig);
    ASSERT_TRUE(s.waitForOut("side channel pointer-ax: started\n")) << name << "\n" << s.out << s.err;
    s.signal(sig);
    EXPECT_EQ(s.finish(), 0) << name << "\n" << s.out << s.err;
    EXPECT_TRUE(hasLine(s.out, "stop reason: --seconds 2.0 elapsed")) << name << "\n" << s.out;
    EXPECT_TRUE(fs::exists(dir + "/take.json")) << name;
  }
}

// Endings that record nothing.
TEST_F(CaptureProcess, RefusalsBeforeAnyRecording) {
  const std::string full = take("full");
  fs::create_directories(full);
  std::ofstream(full + "/video.mov") << "x";
  const std::string file = take("file");
  std::ofstream(file) << "x";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // after the three opening lines, when they are printed
    std::string err;
    bool dirLeft;
  };
  const std::string dir = take("area");
  const Case cases[] = {
      {{"--synthetic", "64x64", "--out", full + "/"},
       64,
       "",
       "--out " + full + " is not empty; a take directory holds exactly one take\n",
       true},
      {{"--synthetic", "64x64", "--out", file}, 1, "", "lumetra: create " + file + ": Not a directory\n", false},
      {{"--area", "9:0,0,100,100", "--stop-on-stdin-close", "--out", dir},
       1,
       "SCREEN_EVENT "
       "{\"code\":\"display-not-found\",\"detail\":\"display 9 is not connected\",\"event\":\"failed\",\"reason\":"
       "\"area\"}\n",
       "lumetra: area: display 9 is not connected\n",
       true},
      {{"--area", "1:2000,0,100,100", "--stop-on-stdin-close", "--out", dir},
       1,
       "SCREEN_EVENT {\"code\":\"off-display\",\"detail\":\"the area does not overlap display "
       "1\",\"event\":\"failed\",\"reason\":\"area\"}\n",
       "lumetra: area: the area does not overlap display 1\n",
       true},
      {{"--area", "1:0,0,10,10", "--stop-on-stdin-close", "--out", dir},
       1,
       "SCREEN_EVENT {\"code\":\"too-small\",\"detail\":\"the area is 10x10 pt on its display; the minimum is 16x16 "
       "pt\",\"event\":\"failed\",\"reason\":\"area\"}\n",
       "lumetra: area: the area is 10x10 pt on its display; the minimum is 16x16 pt\n",
       true},
      // Without --stop-on-stdin-close no event line at all.
      {{"--area", "1:0,0,10,10", "--out", dir},
       1,
       "",
       "lumetra: area: the area is 10x10 pt on its display; the minimum is 16x16 pt\n",
       true},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    std::vector<std::string> args{"capture"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Session s(TAL_LUMETRA_SIM, args);
    EXPECT_EQ(s.finish(), c.status) << c.args[1];
    EXPECT_EQ(s.out, c.out) << c.args[1];
    EXPECT_EQ(s.err, c.err) << c.args[1];
    if (c.args[0] == "--area") {
      EXPECT_TRUE(fs::is_directory(dir) && fs::is_empty(dir)) << c.args[1];
    }
  }
}

// The test desktop has no microphone: narration fails before any screen capture, no take.json.
TEST_F(CaptureProcess, NarrationFailureEndsBeforeTheScreenStarts) {
  const std::string dir = take("narration");
  Session s(TAL_LUMETRA_SIM, {"capture", "--synthetic", "64x64", "--narration", "--stop-on-stdin-close", "--out", dir});
  EXPECT_EQ(s.finish(), 1);
  const auto lines = linesOf(s.out);
  ASSERT_EQ(lines.size(), 4u) << s.out;
  EXPECT_EQ(lines[2], "side channels: pointer-ax");
  EXPECT_TRUE(lines[3].starts_with("SCREEN_EVENT {\"detail\":\"")) << lines[3];
  EXPECT_TRUE(lines[3].ends_with("\",\"event\":\"failed\",\"reason\":\"microphone\"}")) << lines[3];
  EXPECT_TRUE(s.err.starts_with("lumetra: narration did not start: ")) << s.err;
  EXPECT_FALSE(fs::exists(dir + "/take.json"));
}

// The end of input while the screen source is still starting: the start fails, the report is
// printed without a manifest.
TEST_F(CaptureProcess, EndOfInputDuringTheStart) {
  const std::string dir = take("early");
  Session s(TAL_LUMETRA_SIM, {"capture", "--area", "1:100,100,400,300", "--stop-on-stdin-close", "--out", dir});
  s.closeStdin();
  EXPECT_EQ(s.finish(), 1);
  EXPECT_TRUE(s.err.starts_with("lumetra: capture did not start \u2014 stalled in `")) << s.err;
  EXPECT_TRUE(s.err.ends_with("` (report above)\n")) << s.err;
  EXPECT_TRUE(hasLine(s.out, "--- start (named states; no deadline) ---")) << s.out;
  EXPECT_EQ(s.out.find("manifest: "), std::string::npos);
  EXPECT_FALSE(fs::exists(dir + "/take.json"));
}

// The real program over a real X display.
TEST_F(CaptureProcess, RealProgramUnderXvfb) {
  std::string why;
  auto x = platform::workspace::testing::XvfbSession::start(/*withWindowManager=*/false, &why);
  if (!x) GTEST_SKIP() << "Xvfb could not start: " << why;
  const std::string dir = take("real");
  Session s(TAL_LUMETRA, {"capture", "--synthetic", "64x64", "--seconds", "1", "--out", dir}, x->display());
  EXPECT_EQ(s.finish(), 0) << s.out << s.err;
  EXPECT_TRUE(hasLine(s.out, "side channel pointer-ax: started")) << s.out;
  EXPECT_TRUE(hasLine(s.out, "stopping: --seconds 1.0 elapsed")) << s.out;
  const auto manifest = nlohmann::json::parse(readFile(dir + "/take.json"));
  EXPECT_EQ(manifest["take_id"], takeIDOf(s.out));
  const auto probe = platform::media::testing::probeMovie(dir + "/video.mov");
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->width, 64);
}

// Pictures smaller than the HEVC encoder takes, each of which was refused ("cannot open the HEVC encoder")
// or corrupted the heap before: generated patterns, a window under 16 px each way and one as wide as a
// display but 7 px tall, and areas, in every pixel format the source takes. The movie is coded padded
// with black; take.json keeps the target's own size and the output's, and the frame log a row for every
// picture in the movie.
TEST_F(CaptureProcess, SmallPicturesAreRecordedPadded) {
  std::string why;
  auto x = platform::workspace::testing::XvfbSession::start(/*withWindowManager=*/true, &why, "4400x400x24");
  if (!x) GTEST_SKIP() << "Xvfb with a window manager could not start: " << why;
  const pid_t tiny = x->spawn(TAL_X11_TEST_CLIENT, {"Tiny", "--bars", "--animate", "--geometry", "17x9+100+100"});
  const pid_t wide = x->spawn(TAL_X11_TEST_CLIENT, {"Wide", "--bars", "--animate", "--geometry", "4097x7+0+200"});
  ASSERT_TRUE(x->waitForManagedClient(tiny)) << x->debugState();
  ASSERT_TRUE(x->waitForManagedClient(wide)) << x->debugState();
  const std::string tinyID = std::to_string(x->clientWindow(tiny)), wideID = std::to_string(x->clientWindow(wide));
  const auto displays = platform::display::X11DisplayServer::open(x->display().c_str());
  ASSERT_TRUE(displays);
  const std::string display = std::to_string(displays->mainDisplayID());

  struct Case {
    std::vector<std::string> subject;
    std::string format;
    double targetWidth, targetHeight;  // points
    int outputWidth, outputHeight;     // pixels
    int codedWidth, codedHeight;       // the movie's pictures
  };
  const Case cases[] = {
      {{"--synthetic", "40x16"}, "bgra", 20, 8, 40, 16, 64, 32},
      {{"--synthetic", "34x16"}, "rgbahalf", 17, 8, 34, 16, 64, 32},
      {{"--synthetic", "48x18"}, "bgra", 24, 9, 48, 18, 64, 32},
      {{"--window", tinyID}, "bgra", 17, 9, 18, 10, 64, 32},
      {{"--window", tinyID}, "rgbahalf", 17, 9, 18, 10, 64, 32},
      {{"--window", tinyID}, "x420", 17, 9, 18, 10, 64, 32},
      {{"--window", wideID}, "bgra", 4097, 7, 4098, 8, 4098, 32},
      {{"--area", display + ":300,100,34,16"}, "bgra", 34, 16, 34, 16, 64, 32},
      {{"--area", display + ":300,100,48,18"}, "rgbahalf", 48, 18, 48, 18, 64, 32},
      {{"--area", display + ":300,100,40,16"}, "x420", 40, 16, 40, 16, 64, 32},
  };
  int n = 0;
  const auto check = [&](const Case& c) {
    SCOPED_TRACE(c.subject[0] + " " + c.subject[1] + " (" + std::to_string(c.outputWidth) + "x" +
                 std::to_string(c.outputHeight) + ") " + c.format);
    const std::string dir = take("small-" + std::to_string(n++));
    std::vector<std::string> args{"capture",        "--seconds", "0.5",   "--no-pointer",
                                  "--pixel-format", c.format,    "--out", dir};
    args.insert(args.begin() + 1, c.subject.begin(), c.subject.end());
    Session s(TAL_LUMETRA, args, x->display());
    ASSERT_EQ(s.finish(), 0) << s.out << s.err;
    EXPECT_TRUE(hasLine(s.out, "  pixel format        : " + c.format +
                                   (c.format == "bgra" ? " \u2192 HEVC Main" : " \u2192 HEVC Main10")))
        << s.out;

    const auto manifest = nlohmann::json::parse(readFile(dir + "/take.json"));
    EXPECT_EQ(manifest["video_width"], c.outputWidth);
    EXPECT_EQ(manifest["video_height"], c.outputHeight);
    EXPECT_EQ(manifest["target"]["width"], c.targetWidth);
    EXPECT_EQ(manifest["target"]["height"], c.targetHeight);
    EXPECT_FALSE(manifest.contains("video_segments"));

    const auto probe = platform::media::testing::probeMovie(dir + "/video.mov");
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->errors, "");
    EXPECT_EQ(probe->width, c.codedWidth);
    EXPECT_EQ(probe->height, c.codedHeight);
    EXPECT_GT(probe->decodedFrames, 0);
    const auto rows = linesOf(readFile(dir + "/frames.jsonl"));
    EXPECT_EQ(static_cast<int64_t>(rows.size()), probe->decodedFrames);
    for (const auto& row : rows) EXPECT_FALSE(nlohmann::json::parse(row).contains("seg")) << row;
  };
  for (const auto& c : cases) check(c);
}

// A private Xvfb with a window manager and a window of moving bars, and the arguments of a take of
// that kind ("window", "display" or "area") at 10 fps into `out` that stops when its input closes; `x` stays
// empty where the server could not start.
void barsTake(const std::string& kind, const std::string& out,
              std::unique_ptr<platform::workspace::testing::XvfbSession>& x, std::vector<std::string>& args) {
  x = platform::workspace::testing::XvfbSession::start(/*withWindowManager=*/true);
  if (!x) return;
  const pid_t client =
      x->spawn(TAL_X11_TEST_CLIENT, {"Bars", "--bars", "--animate", "--fps", "10", "--geometry", "320x240+100+100"});
  ASSERT_TRUE(x->waitForManagedClient(client)) << x->debugState();
  args = {"capture", "--fps", "10", "--stop-on-stdin-close", "--out", out};
  if (kind == "window") {
    args.insert(args.begin() + 1, {"--window", std::to_string(x->clientWindow(client))});
    return;
  }
  const auto displays = platform::display::X11DisplayServer::open(x->display().c_str());
  ASSERT_TRUE(displays);
  const std::string id = std::to_string(displays->mainDisplayID());
  if (kind == "display") args.insert(args.begin() + 1, {"--display", id});
  if (kind == "area") args.insert(args.begin() + 1, {"--area", id + ":100,100,320,240"});
}

// The X server goes away under a real take of each kind: the take stops as one whose target went,
// its movie keeps every frame written, and take.json and the report are written.
TEST_F(CaptureProcess, LostDisplayStopsTheTakeLikeALostTarget) {
  for (const std::string kind : {"display", "area", "window"}) {
    std::unique_ptr<platform::workspace::testing::XvfbSession> x;
    std::vector<std::string> args;
    ASSERT_NO_FATAL_FAILURE(barsTake(kind, take("lost-" + kind), x, args));
    if (!x) GTEST_SKIP() << "Xvfb with a window manager could not start";
    const std::string dir = args.back();
    Session s(TAL_LUMETRA, args, x->display());
    ASSERT_TRUE(s.waitForOut("\"event\":\"ready\"")) << kind << "\n" << s.out << s.err;
    // Some frames into the movie, then the server goes.
    ASSERT_TRUE(s.waitFor([&] { return linesOf(readFile(dir + "/frames.jsonl")).size() >= 5; })) << kind;
    x->killServer();
    EXPECT_EQ(s.finish(), 0) << kind << "\n" << s.out << s.err;
    EXPECT_TRUE(hasLine(s.out, "SCREEN_EVENT {\"event\":\"target-lost\",\"kind\":\"" + kind +
                                   "\",\"reason\":\"display-disconnected\",\"stopping\":true}"))
        << kind << "\n" << s.out;
    EXPECT_TRUE(hasLine(s.out, "stopping: target lost: display-disconnected")) << kind << "\n" << s.out;
    EXPECT_TRUE(hasLine(s.out, "stop reason: target lost: display-disconnected")) << kind << "\n" << s.out;
    ASSERT_TRUE(hasLine(s.out, "manifest: " + dir + "/take.json")) << kind << "\n" << s.out;
    const auto manifest = nlohmann::json::parse(readFile(dir + "/take.json"));
    EXPECT_EQ(manifest["video"], "video.mov") << kind;
    std::smatch written;
    ASSERT_TRUE(std::regex_search(s.out, written, std::regex("\n  delivered \\(written\\) : ([0-9]+)\n"))) << s.out;
    const auto probe = platform::media::testing::probeMovie(dir + "/video.mov");
    ASSERT_TRUE(probe.has_value()) << kind;
    EXPECT_EQ(probe->decodedFrames, std::stoll(written[1].str())) << kind;
    EXPECT_GE(probe->decodedFrames, 5) << kind;
  }
}

// The X server stops answering (SIGSTOP) under a real take of each kind, and then SIGTERM and SIGINT
// ask for the stop: the take ends within a bound all the same, says the display did not answer, and
// keeps what was recorded, the movie finished, the frame log and the layers, with take.json.
TEST_F(CaptureProcess, FrozenDisplayDoesNotHoldTheStop) {
  for (const std::string kind : {"window", "area", "display"}) {
    std::unique_ptr<platform::workspace::testing::XvfbSession> x;
    std::vector<std::string> args;
    ASSERT_NO_FATAL_FAILURE(barsTake(kind, take("frozen-" + kind), x, args));
    if (!x) GTEST_SKIP() << "Xvfb with a window manager could not start";
    const std::string dir = args.back();
    Session s(TAL_LUMETRA, args, x->display());
    ASSERT_TRUE(s.waitForOut("\"event\":\"ready\"")) << kind << "\n" << s.out << s.err;
    ASSERT_TRUE(s.waitFor([&] { return linesOf(readFile(dir + "/frames.jsonl")).size() >= 5; })) << kind;
    x->stopServer();
    const auto asked = Clock::now();
    s.signal(SIGTERM);
    s.signal(SIGINT);
    const int status = s.finish(90);
    const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    RecordProperty("seconds_to_exit_" + kind, std::to_string(seconds));
    x->continueServer();
    ASSERT_EQ(status, 0) << kind << " (killed after 90 s when -1)\n" << s.out << s.err;
    EXPECT_TRUE(hasLine(s.out, "SCREEN_EVENT {\"event\":\"target-lost\",\"kind\":\"" + kind +
                                   "\",\"reason\":\"display-not-responding\",\"stopping\":true}"))
        << kind << "\n" << s.out;
    EXPECT_TRUE(hasLine(s.out, "stopping: target lost: display-not-responding")) << kind << "\n" << s.out;
    EXPECT_TRUE(hasLine(s.out, "stop reason: target lost: display-not-responding")) << kind << "\n" << s.out;
    // Nothing read from the server once it was given up is taken for the target's doing.
    EXPECT_TRUE(hasLine(s.out, "  no transitions")) << kind << "\n" << s.out;
    EXPECT_EQ(s.out.find("window-closed"), std::string::npos) << kind << "\n" << s.out;
    EXPECT_EQ(s.out.find("display-disconnected"), std::string::npos) << kind << "\n" << s.out;
    ASSERT_TRUE(hasLine(s.out, "manifest: " + dir + "/take.json")) << kind << "\n" << s.out;
    const auto manifest = nlohmann::json::parse(readFile(dir + "/take.json"));
    EXPECT_EQ(manifest["video"], "video.mov") << kind;
    std::smatch written;
    ASSERT_TRUE(std::regex_search(s.out, written, std::regex("\n  delivered \\(written\\) : ([0-9]+)\n"))) << s.out;
    const auto probe = platform::media::testing::probeMovie(dir + "/video.mov");
    ASSERT_TRUE(probe.has_value()) << kind;
    EXPECT_EQ(probe->errors, "") << kind;
    EXPECT_EQ(probe->decodedFrames, std::stoll(written[1].str())) << kind;
    EXPECT_EQ(static_cast<int64_t>(linesOf(readFile(dir + "/frames.jsonl")).size()), probe->decodedFrames) << kind;
    ASSERT_FALSE(manifest["layers"].empty()) << kind;
    for (const auto& layer : manifest["layers"]) {
      const auto header = nlohmann::json::parse(readFile(dir + "/" + layer.get<std::string>() + "/layer.json"));
      EXPECT_TRUE(header.contains("coverage")) << kind << " " << layer;
    }
  }
}

// A window take goes on through what a window that still exists does: hidden for a while (withdrawn,
// or minimised by the window manager) and resized meanwhile, then shown again; or a window that does
// not tell its process (no _NET_WM_PID), followed as it moves. No "window gone", no lost target, and
// the pictures after its return are recorded.
TEST_F(CaptureProcess, AWindowThatStillExistsIsNotGone) {
  struct Case {
    const char* name;
    bool windowManager;
    std::vector<std::string> clientArgs;
    std::vector<std::string> steps;  // the client's commands, each awaited through the take's own events
  };
  const Case cases[] = {
      {"withdrawn, resized, mapped", true, {}, {"unmap", "resize 400 300", "map"}},
      {"minimised, resized, restored", true, {}, {"iconify", "resize 400 300", "map"}},
      {"unmapped, resized, mapped without a window manager", false, {}, {"unmap", "resize 400 300", "map"}},
      {"without _NET_WM_PID, moved", false, {"--no-pid"}, {"move 150 150"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto x = platform::workspace::testing::XvfbSession::start(c.windowManager, &why);
    if (!x) GTEST_SKIP() << "Xvfb could not start: " << why;
    std::vector<std::string> clientArgs{"Hidden", "--bars",     "--animate",      "--fps",
                                        "10",     "--geometry", "320x240+100+100"};
    clientArgs.insert(clientArgs.end(), c.clientArgs.begin(), c.clientArgs.end());
    const pid_t client = x->spawnWithInput(TAL_X11_TEST_CLIENT, clientArgs);
    unsigned long window = 0;
    if (c.windowManager) {
      ASSERT_TRUE(x->waitForManagedClient(client)) << x->debugState();
      window = x->clientWindow(client);
    } else {
      window = x->waitForViewableWindowOfClass("Hidden");
    }
    ASSERT_NE(window, 0u) << x->debugState();
    const std::string dir = take(std::string("hidden-") + std::to_string(&c - cases));
    Session s(TAL_LUMETRA,
              {"capture", "--window", std::to_string(window), "--fps", "10", "--no-pointer", "--stop-on-stdin-close",
               "--out", dir},
              x->display());
    ASSERT_TRUE(s.waitForOut("\"event\":\"ready\"")) << s.out << s.err;
    const auto rows = [&] { return linesOf(readFile(dir + "/frames.jsonl")).size(); };
    ASSERT_TRUE(s.waitFor([&] { return rows() >= 5; })) << s.out << s.err;
    for (const auto& step : c.steps) {
      const size_t seen = s.out.size();
      ASSERT_TRUE(x->tell(client, step));
      // What the take's own watch reports of the window once the step took effect.
      std::string sign = "\"on_screen\":false";
      if (step == "map") sign = "\"on_screen\":true";
      if (step.starts_with("resize")) sign = "\"w\":400";
      if (step.starts_with("move")) sign = "geometry @";
      ASSERT_TRUE(s.waitFor([&] { return s.out.find(sign, seen) != std::string::npos; }, 30)) << step << "\n"
                                                                                              << s.out << s.err;
    }
    // Pictures of the window back on screen reach the movie.
    const size_t shown = rows();
    ASSERT_TRUE(s.waitFor([&] { return rows() >= shown + 5; }, 30)) << s.out << s.err;
    s.closeStdin();
    EXPECT_EQ(s.finish(), 0) << s.out << s.err;
    EXPECT_TRUE(hasLine(s.out, "stop reason: SIGINT")) << s.out;
    EXPECT_EQ(s.out.find("window gone"), std::string::npos) << s.out;
    EXPECT_EQ(s.out.find("target-lost"), std::string::npos) << s.out;
    EXPECT_EQ(s.out.find("disappeared"), std::string::npos) << s.out;
    const auto probe = platform::media::testing::probeMovie(dir + "/video.mov");
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->errors, "");
  }
}

// Nobody reads standard output any more and the parent lives on: a signal, or the end of input,
// still ends the take within a few seconds, with the movie and take.json written.
TEST_F(CaptureProcess, OutputNoOneReadsDoesNotHoldTheStop) {
  for (const bool bySignal : {true, false}) {
    const std::string dir = take(bySignal ? "unread-signal" : "unread-end");
    base::testing::ChildProcess child(
        TAL_LUMETRA_SIM, {"capture", "--synthetic", "64x64", "--seconds", "inf", "--stop-on-stdin-close", "--out", dir},
        {.unset = {"DISPLAY"}});
    constexpr int kPipeBytes = 65536;
    ASSERT_EQ(::fcntl(child.out(), F_SETPIPE_SZ, kPipeBytes), kPipeBytes);
    std::string out;
    while (out.find("\"event\":\"ready\"") == std::string::npos) {
      pollfd p{child.out(), POLLIN, 0};
      ASSERT_GT(::poll(&p, 1, 60'000), 0) << out;
      char buf[4096];
      const ssize_t n = ::read(child.out(), buf, sizeof buf);
      ASSERT_GT(n, 0) << out;
      out.append(buf, static_cast<size_t>(n));
    }
    // More marks than their lines fit in the pipe: once it is full the thread that reads standard
    // input waits to write.
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(child.send("mark\n"));
    const auto filled = [&] {
      int queued = 0;
      // Lines do not straddle the pipe's pages: a full pipe holds a little less than its size.
      return ::ioctl(child.out(), FIONREAD, &queued) == 0 && queued > kPipeBytes * 9 / 10;
    };
    for (int i = 0; i < 300 && !filled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(filled());
    const auto asked = Clock::now();
    if (bySignal) {
      child.signal(SIGTERM);
    } else {
      child.closeInput();
    }
    EXPECT_EQ(child.waitExit(std::chrono::seconds(15)), 0) << (bySignal ? "SIGTERM" : "end of input");
    const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    RecordProperty(bySignal ? "seconds_to_exit_after_signal" : "seconds_to_exit_after_end", std::to_string(seconds));
    const auto manifest = nlohmann::json::parse(readFile(dir + "/take.json"));
    EXPECT_EQ(manifest["video"], "video.mov");
    const auto probe = platform::media::testing::probeMovie(dir + "/video.mov");
    ASSERT_TRUE(probe.has_value());
    EXPECT_GT(probe->decodedFrames, 0);
  }
}

// A file-size limit makes a write fail (EFBIG) as a full disk does: the take stops on its writer's
// failure and says so, where the limit's signal would end the process without a word. The movie is
// cut back to the end of its last whole fragment, wherever the limit fell, so that it opens and
// muxes into a movie that decodes without an error.
TEST_F(CaptureProcess, FileSizeLimitIsAFullDisk) {
  struct Case {
    const char* size;
    int limit;
    bool pictures;  // whether a whole fragment fits under the limit
  };
  const Case cases[] = {{"640x360", 16384, false}, {"16x16", 4096, true}};
  for (const auto& c : cases) {
    const std::string name = std::string(c.size) + "-" + std::to_string(c.limit);
    SCOPED_TRACE(name);
    const std::string dir = take("limited-" + name);
    Session s("/usr/bin/prlimit", {"--fsize=" + std::to_string(c.limit), TAL_LUMETRA_SIM, "capture", "--synthetic",
                                   c.size, "--seconds", "30", "--out", dir});
    const int status = s.finish();
    EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << s.out << s.err;
    EXPECT_TRUE(std::regex_search(s.out, std::regex("\nstopping: video writer failed: [^\n]*File too large")))
        << s.out << s.err;
    EXPECT_TRUE(hasLine(s.out, "manifest: " + dir + "/take.json")) << s.out;
    EXPECT_TRUE(fs::exists(dir + "/take.json"));

    const auto probe = platform::media::testing::probeMovie(dir + "/video.mov");
    ASSERT_TRUE(probe.has_value()) << "ffprobe cannot open the movie";
    EXPECT_EQ(probe->errors, "");
    EXPECT_EQ(probe->decodedFrames, static_cast<int64_t>(probe->packets.size()));
    if (!c.pictures) continue;
    EXPECT_GT(probe->decodedFrames, 0);
    const std::string joined = take("joined-" + name + ".mov");
    Session mux(TAL_LUMETRA_SIM, {"mux", "--take", dir, "--out", joined});
    EXPECT_EQ(mux.finish(), 0) << mux.err;
    EXPECT_EQ(mux.err, "");
    const auto muxed = platform::media::testing::probeMovie(joined);
    ASSERT_TRUE(muxed.has_value());
    EXPECT_EQ(muxed->errors, "");
    EXPECT_EQ(muxed->decodedFrames, probe->decodedFrames);
  }
}

}  // namespace
}  // namespace tal::lumetra
