// The built program spawned over pipes: its arguments, the conformance session, live capture on a
// private sound server, display watch on a private X server, and its property list. Frames are
// decoded byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/standard_fds.h"
#include "base/testing/child_process.h"
#include "platform/audio/testing/audio_checks.h"
#include "platform/audio/testing/pulse_daemon.h"
#include "platform/workspace/testing/xvfb_session.h"
#include "sidecar/app/command_line.h"


namespace sidecar::app {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The pipes made for the children must not take a closed standard descriptor's number.
[[maybe_unused]] const bool kStandardDescriptorsOpen = (tal::base::openStandardDescriptors(), true);

struct Frame {
  uint8_t type = 0;
  std::vector<uint8_t> payload;
  std::string text() const { return std::string(payload.begin(), payload.end()); }
  json event() const { return json::parse(text()); }
  uint64_t timestamp() const {
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t |= uint64_t{payload.at(static_cast<size_t>(i))} << (8 * i);
    return t;
  }
  std::vector<int16_t> samples() const {
    std::vector<int16_t> s;
    for (size_t i = 8; i + 1 < payload.size(); i += 2) s.push_back(static_cast<int16_t>(payload[i] | (payload[i + 1] << 8)));
    return s;
  }
  bool isLog(std::string_view t) const { return type == 3 && text() == t; }
  bool isEvent(const char* type_) const { return type == 2 && event().value("type", "") == type_; }
};

class Child {
 public:
  // `env`: NAME=value added; `unset`: names left out of this process's environment; `ignored`: signals
  // it starts with ignored, as under nohup.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
        const std::set<std::string>& unset = {}, const std::vector<int>& ignored = {})
      : process_(TALVANE_SIDECAR_BINARY, args, {.env = env, .unset = unset, .ignored = ignored}) {}

  void send(const std::string& line) { ASSERT_TRUE(process_.send(line + "\n")); }
  void closeInput() { process_.closeInput(); }
  void signal(int sig) { process_.signal(sig); }

  // The next complete frame within `bound`; nothing at end of output or when time runs out.
  std::optional<Frame> next(std::chrono::milliseconds bound = 20s) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      if (buffer_.size() >= 5) {
        const uint32_t len = buffer_[1] | (buffer_[2] << 8) | (buffer_[3] << 16) | (uint32_t{buffer_[4]} << 24);
        EXPECT_LE(len, 1'048'576u);
        if (buffer_.size() >= 5 + len) {
          Frame f{buffer_[0], std::vector<uint8_t>(buffer_.begin() + 5, buffer_.begin() + 5 + len)};
          buffer_.erase(buffer_.begin(), buffer_.begin() + 5 + len);
          EXPECT_TRUE(f.type >= 1 && f.type <= 3) << int(f.type);
          return f;
        }
      }
      if (ended_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{process_.out(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t buf[65536];
      const ssize_t n = ::read(process_.out(), buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
      } else {
        buffer_.insert(buffer_.end(), buf, buf + n);
      }
    }
  }
  // Frames up to and including the first that `pred` accepts; fails the test when none comes.
  template <typename Pred>
  std::vector<Frame> until(Pred pred, std::chrono::milliseconds bound = 20s) {
    std::vector<Frame> seen;
    const auto deadline = Clock::now() + bound;
    while (auto f = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
      seen.push_back(*f);
      if (pred(*f)) return seen;
    }
    ADD_FAILURE() << "the awaited frame did not come; " << seen.size() << " others did";
    return seen;
  }
  // Every non-PCM frame up to the end of output.
  std::vector<Frame> rest(std::chrono::milliseconds bound = 20s) {
    std::vector<Frame> out;
    while (auto f = next(bound)) {
      if (f->type != 1) out.push_back(*f);
    }
    EXPECT_TRUE(ended_) << "output did not end";
    return out;
  }
  int waitExit(std::chrono::milliseconds bound = 20s) { return process_.waitExit(bound); }
  // Bytes written to standard output and not yet read.
  int outputPending() const {
    int n = 0;
    return ::ioctl(process_.out(), FIONREAD, &n) == 0 ? n : -1;
  }
  std::string allStderr() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(process_.err(), buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  std::string allStdout() {
    std::string s(buffer_.begin(), buffer_.end());
    char buf[4096];
    ssize_t n;
    while ((n = ::read(process_.out(), buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

 private:
  tal::base::testing::ChildProcess process_;
  bool ended_ = false;
  std::vector<uint8_t> buffer_;
};

// Sends each cause of a shutdown in turn, back to back: a signal, or 0 for end of input. Answers
// the shutdown lines they may give.
std::set<std::string> endBy(Child& child, const std::vector<int>& causes) {
  std::set<std::string> lines;
  for (const int cause : causes) {
    if (cause == 0) {
      child.closeInput();
      lines.insert("shutting down: stdin closed");
    } else {
      child.signal(cause);
      lines.insert("shutting down: signal " + std::to_string(cause));
    }
  }
  return lines;
}

std::vector<std::string> logs(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.type == 3) out.push_back(f.text());
  }
  return out;
}
std::vector<json> events(const std::vector<Frame>& frames) {
  std::vector<json> out;
  for (const auto& f : frames) {
    if (f.type == 2) out.push_back(f.event());
  }
  return out;
}

TEST(SidecarProcess, ArgumentsExitWithTheirStatusAndNothingOnStdout) {
  const struct {
    std::vector<std::string> args;
    int status;
    std::string stderrText;
  } cases[] = {
      {{"--version"}, 0, "talvane-sidecar 0.1.0\n"},
      {{"--conformance", "--version"}, 0, "talvane-sidecar 0.1.0\n"},
      {{"--help"}, 0, usageText + "\n"},
      {{"-h"}, 0, usageText + "\n"},
      {{"--bogus"}, 64, "unknown argument: --bogus\n" + usageText + "\n"},
      {{"--watch-display", "--conformance"}, 64, "unknown argument: --watch-display\n" + usageText + "\n"},
      {{"--conformance", "x", "--watch-display"}, 64, "unknown argument: --watch-display\n" + usageText + "\n"},
  };
  for (const auto& c : cases) {
    Child child(c.args);
    EXPECT_EQ(child.waitExit(), c.status) << c.args[0];
    EXPECT_EQ(child.allStderr(), c.stderrText) << c.args[0];
    EXPECT_EQ(child.allStdout(), "") << c.args[0];
  }
}

TEST(SidecarProcess, ConformanceFixtureMayLookLikeAnOption) {
  Child child({"--conformance", "-h"});
  const auto first = child.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->type, 3);
  EXPECT_TRUE(first->text().starts_with("talvane-sidecar v0.1.0 pid=")) << first->text();
  EXPECT_TRUE(first->text().ends_with(" mode=conformance fixture=-h")) << first->text();
  child.closeInput();
  EXPECT_EQ(child.waitExit(), 0);
  EXPECT_EQ(child.allStderr(), "");
}

// The refusals and answers of the command loop, each command answered before the next is read.
TEST(SidecarProcess, ConformanceCommandsAndRefusals) {
  Child child({"--conformance"});
  const auto start = child.next();
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->text().ends_with(" mode=conformance")) << start->text();

  // Blank lines say nothing: the next answer is the ping's. (Well before the first timed heartbeat.)
  child.send(" \t  \t");
  child.send("\u3000\u00a0");
  child.send(R"( {"cmd":"ping"})");
  child.send(R"({"cmd":"ping"}	)");
  EXPECT_EQ(child.next().value_or(Frame{}).text(), R"({"dropped":0,"seq":0,"type":"heartbeat"})");
  EXPECT_EQ(child.next().value_or(Frame{}).text(), R"({"dropped":0,"seq":1,"type":"heartbeat"})");
  // From here on the timed heartbeat may come between a command and its answer.
  // One bound for the whole wait: the timed heartbeats alone must not keep it going.
  const auto answer = [&] {
    const auto deadline = Clock::now() + 20s;
    const auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()); };
    auto f = child.next(left());
    while (f && f->isEvent("heartbeat")) f = child.next(left());
    return f.value_or(Frame{});
  };

  const std::string long250 = "x" + std::string(249, 'y');
  const std::string long200 = "z" + std::string(199, 'y');
  const std::string nulPing("{\"cmd\":\"ping\"}\0garbage", 22);
  const std::string pcmNeeds = R"(_inject_pcm ignored: needs {"timestamp_ns":"<u64 string>","samples":[s16...]})";
  const std::string locate = "locate_window ignored: needs a non-negative req_id and a positive pid";
  const struct {
    std::string line;
    std::string answer;  // a log text, or an event's JSON
  } cases[] = {
      {"{}", "command missing \"cmd\" ignored: {}"},
      {R"({"cmd":5})", R"(command missing "cmd" ignored: {"cmd":5})"},
      {"[1,2]", "malformed command line ignored: [1,2]"},
      {"{\"cmd\":", "malformed command line ignored: {\"cmd\":"},
      {long250, "malformed command line ignored: " + long250.substr(0, 200) + "\u2026"},
      {long200, "malformed command line ignored: " + long200},
      {nulPing, "malformed command line ignored: " + nulPing},
      {R"({"cmd":"Ping"})", "unknown command ignored: Ping"},
      {R"({"cmd":"stop_tap"})", "stop_tap ignored: capture not running"},
      {R"({"cmd":"check_perms","prompt":true})", R"({"state":"granted","type":"perm_status","which":"system_audio"})"},
      {R"({"cmd":"locate_window","req_id":-1,"pid":5})", locate},
      {R"({"cmd":"locate_window","req_id":1,"pid":0})", locate},
      {R"({"cmd":"locate_window","req_id":"7","pid":5})", locate},
      {R"({"cmd":"locate_window","req_id":18446744073709551616,"pid":5})", locate},
      {R"({"cmd":"locate_window","req_id":1,"pid":4294967301})", locate},
      {R"({"cmd":"locate_window","req_id":1e300,"pid":5})", locate},
      {R"({"cmd":"locate_window","req_id":2.9,"pid":5})", R"({"found":false,"req_id":2,"type":"window_bounds"})"},
      {R"({"cmd":"_inject","event":{"type":3}})", R"(_inject ignored: "event" must be an object with a "type")"},
      {R"({"cmd":"_inject","event":[1]})", R"(_inject ignored: "event" must be an object with a "type")"},
      {R"({"cmd":"_inject","event":{"type":"mic_active","pid":7,"b/c":null,"a":1.5}})",
       R"({"a":1.5,"b/c":null,"pid":7,"type":"mic_active"})"},
      {R"({"cmd":"_inject_pcm","timestamp_ns":5,"samples":[]})", pcmNeeds},
      {R"({"cmd":"_inject_pcm","timestamp_ns":"-1","samples":[]})", pcmNeeds},
      {R"({"cmd":"_inject_pcm","timestamp_ns":"18446744073709551616","samples":[]})", pcmNeeds},
      {R"({"cmd":"_inject_pcm","timestamp_ns":"1","samples":{}})", pcmNeeds},
      {R"({"cmd":"_inject_pcm","timestamp_ns":"1"})", pcmNeeds},
      {R"({"cmd":"_inject_pcm","timestamp_ns":"1","samples":[1,2.5]})",
       "_inject_pcm ignored: samples must be s16 integers"},
      {R"({"cmd":"_inject_pcm","timestamp_ns":"1","samples":[32768]})",
       "_inject_pcm ignored: samples must be s16 integers"},
  };
  for (const auto& c : cases) {
    child.send(c.line);
    const Frame f = answer();
    EXPECT_EQ(f.text(), c.answer) << c.line;
    EXPECT_EQ(f.type, c.answer.starts_with("{\"") ? 2 : 3) << c.line;
  }

  // Injected PCM goes out as it came, an empty block as an 8-byte payload.
  child.send(R"({"cmd":"_inject_pcm","timestamp_ns":"+18446744073709551615","samples":[1,-1,-32768,2.0]})");
  Frame f = answer();
  EXPECT_EQ(f.type, 1);
  ASSERT_EQ(f.payload.size(), 16u);
  EXPECT_EQ(f.timestamp(), 18446744073709551615ull);
  EXPECT_EQ(f.samples(), (std::vector<int16_t>{1, -1, -32768, 2}));
  child.send(R"({"cmd":"_inject_pcm","timestamp_ns":"-0","samples":[]})");
  f = answer();
  EXPECT_EQ(f.type, 1);
  EXPECT_EQ(f.payload, std::vector<uint8_t>(8, 0));

  // Blocks and events that would exceed the frame limit are refused.
  std::string big = R"({"cmd":"_inject_pcm","timestamp_ns":"1","samples":[0)";
  for (size_t i = 1; i < maxInjectedSamples + 1; ++i) big += ",0";
  child.send(big + "]}");
  EXPECT_EQ(answer().text(), "_inject_pcm ignored: more than 524284 samples");
  child.send(R"({"cmd":"_inject","event":{"type":"x","pad":")" + std::string(1'048'576, 'p') + "\"}}");
  EXPECT_EQ(answer().text(), "_inject ignored: event larger than 1048576 bytes");
  // A line beyond the input bound is malformed, however it goes on.
  const std::string padded = R"({"cmd":"ping","pad":")";
  child.send(padded + std::string(maxCommandLineBytes, 'q') + "\"}");
  EXPECT_EQ(answer().text(),
            "malformed command line ignored: " + padded + std::string(200 - padded.size(), 'q') + "\u2026");

  child.closeInput();
  const auto rest = child.rest();
  EXPECT_EQ(logs(rest), std::vector<std::string>{"shutting down: stdin closed"});
  EXPECT_EQ(child.waitExit(), 0);
}

// A capture of the synthetic sine: its frames on the sample clock, the tap-health reports every
// 2 s and the heartbeat after 5 s sharing the ping's sequence; end of input stops it all.
TEST(SidecarProcess, ConformanceCaptureHeartbeatAndEndOfInput) {
  Child child({"--conformance", "fixture.json"});
  ASSERT_TRUE(child.next());
  child.send(R"({"cmd":"ping"})");
  child.send(R"({"cmd":"ping"})");
  child.send(R"({"cmd":"start_tap","exclude_pids":[0,-3,"x",1234]})");
  child.send(R"({"cmd":"start_tap"})");

  std::vector<uint64_t> stamps;
  std::vector<json> seen;
  std::vector<std::string> texts;
  // Until the first timed heartbeat (5 s after start) and the third report (4 s after the capture's
  // start), whichever comes last; the fourth is 2 s further on.
  bool timedHeartbeat = false;
  int reports = 0;
  child.until([&](const Frame& f) {
    if (f.type == 1) {
      EXPECT_EQ(f.samples().size(), 4800u);
      stamps.push_back(f.timestamp());
    } else if (f.type == 2) {
      seen.push_back(f.event());
    } else {
      texts.push_back(f.text());
    }
    if (f.isEvent("heartbeat") && f.event()["seq"] == 2) timedHeartbeat = true;
    if (f.isEvent("tap_health")) ++reports;
    return timedHeartbeat && reports == 3;
  });
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "capture started (conformance: synthetic 440 Hz sine, fixed clock, excluding 1 additional pid(s))",
                       "start_tap ignored: capture already running"}));
  ASSERT_GE(stamps.size(), 3u);
  for (size_t i = 0; i < stamps.size(); ++i) EXPECT_EQ(stamps[i], i * 100'000'000ull);
  std::vector<json> health;
  for (const auto& e : seen) {
    if (e["type"] == "tap_health") health.push_back(e);
  }
  ASSERT_EQ(health.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(health[i].dump(), json({{"callbacks", 188 * i},
                                      {"ioproc_running", true},
                                      {"output_running", true},
                                      {"type", "tap_health"}})
                                    .dump());
  }
  EXPECT_EQ(seen.front().dump(), R"({"dropped":0,"seq":0,"type":"heartbeat"})");

  child.closeInput();
  const auto rest = child.rest();
  EXPECT_EQ(logs(rest), std::vector<std::string>{"shutting down: stdin closed"});
  EXPECT_EQ(child.waitExit(), 0);
}

TEST(SidecarProcess, StopTapAndSigterm) {
  Child child({"--conformance"});
  ASSERT_TRUE(child.next());
  child.send(R"({"cmd":"start_tap"})");
  child.until([](const Frame& f) { return f.isLog("capture started (conformance: synthetic 440 Hz sine, fixed clock)"); });
  child.send(R"({"cmd":"stop_tap"})");
  child.until([](const Frame& f) { return f.isLog("capture stopped"); });
  child.send(R"({"cmd":"stop_tap"})");
  const auto after = child.until([](const Frame& f) { return f.type == 3; });
  EXPECT_EQ(after.back().text(), "stop_tap ignored: capture not running");
  child.signal(SIGTERM);
  EXPECT_EQ(logs(child.rest()), std::vector<std::string>{"shutting down: signal 15"});
  EXPECT_EQ(child.waitExit(), 0);
}

// A sidecar started as an asynchronous command of a script keeps SIGINT ignored: sent first, it starts
// no shutdown; the SIGTERM after it does.
TEST(SidecarProcess, ASignalInheritedAsIgnoredStaysIgnored) {
  Child child({"--conformance"}, {}, {}, {SIGINT});
  ASSERT_TRUE(child.next());
  child.signal(SIGINT);
  child.signal(SIGTERM);
  EXPECT_EQ(logs(child.rest()), std::vector<std::string>{"shutting down: signal 15"});
  EXPECT_EQ(child.waitExit(), 0);
}

// A parent that stays but stops reading: the capture fills the pipe, then a ping's answer blocks the
// state queue (and the reader handing it over) in a frame write. Each way of ending still ends the
// program, well within the test's bound, also when a second cause waits for the stuck shutdown.
TEST(SidecarProcess, EndsWhileNobodyReadsItsOutput) {
  const struct {
    const char* name;
    bool ping;                // a command stuck behind the blocked output
    std::vector<int> causes;  // signals, 0 for end of input; sent back to back
  } cases[] = {
      {"SIGTERM", true, {SIGTERM}},
      {"SIGINT", true, {SIGINT}},
      {"end of input", false, {0}},
      {"end of input behind a stuck command", true, {0}},
      {"end of input, then SIGTERM", false, {0, SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child({"--conformance"});
    ASSERT_TRUE(child.next());
    child.send(R"({"cmd":"start_tap"})");
    // Full once a 100 ms block no longer fits: nothing more arrives for several blocks' time.
    const auto deadline = Clock::now() + 20s;
    int pending = -1;
    for (int same = 0; same < 5 && Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
      const int now = child.outputPending();
      same = now == pending && now > 32768 ? same + 1 : 0;
      pending = now;
    }
    ASSERT_GT(pending, 32768);
    if (c.ping) child.send(R"({"cmd":"ping"})");
    endBy(child, c.causes);
    EXPECT_EQ(child.waitExit(10s), 0);
  }
}

// Live mode without a sound server: the permission reads unavailable, the capture is attempted and
// fails, and no tap health follows. Without a display no window is found.
TEST(SidecarProcess, LiveWithoutASoundServer) {
  const std::string dir = ::testing::TempDir();
  Child child({}, {"PULSE_SERVER=unix:" + dir + "/no-such-server", "PULSE_RUNTIME_PATH=" + dir + "/no-runtime"},
              {"DISPLAY", "WAYLAND_DISPLAY"});
  const auto start = child.next();
  ASSERT_TRUE(start);
  EXPECT_TRUE(start->text().ends_with(" mode=live")) << start->text();
  child.send(R"({"cmd":"start_tap"})");
  child.send(R"({"cmd":"locate_window","req_id":3,"pid":1})");
  child.send(R"({"cmd":"_inject","event":{"type":"x"}})");
  child.send(R"({"cmd":"_inject_pcm","timestamp_ns":"1","samples":[]})");
  auto frames = child.until(
      [](const Frame& f) { return f.isLog("_inject_pcm ignored: only available in --conformance mode"); });
  child.send(R"({"cmd":"ping"})");
  const auto more = child.until([](const Frame& f) { return f.isEvent("heartbeat"); });
  frames.insert(frames.end(), more.begin(), more.end());
  // The microphone monitor speaks for itself; these are the command loop's.
  std::vector<std::string> texts;
  for (const auto& t : logs(frames)) {
    if (!t.starts_with("mic monitor")) texts.push_back(t);
  }
  ASSERT_EQ(texts.size(), 4u) << ::testing::PrintToString(logs(frames));
  EXPECT_EQ(texts[0],
            "system-audio TCC preflight=unavailable; attempting tap anyway (grant may attach to the responsible "
            "parent). Watch for the 10 s silence warning.");
  EXPECT_TRUE(texts[1].starts_with("start_tap failed: ")) << texts[1];
  EXPECT_EQ(texts[2], "_inject ignored: only available in --conformance mode");
  EXPECT_EQ(texts[3], "_inject_pcm ignored: only available in --conformance mode");
  // No tap health follows a failed start.
  std::vector<std::string> answers;
  for (const auto& e : events(frames)) {
    if (e["type"] != "heartbeat") answers.push_back(e.dump());
  }
  EXPECT_EQ(answers, (std::vector<std::string>{R"({"type":"perm_lost","which":"system_audio"})",
                                               R"({"found":false,"req_id":3,"type":"window_bounds"})"}));
  child.closeInput();
  EXPECT_EQ(logs(child.rest()), std::vector<std::string>{"shutting down: stdin closed"});
  EXPECT_EQ(child.waitExit(), 0);
}

namespace pa = platform::audio;

class SidecarLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pa::testing::PulseDaemon::available() && std::getenv("CI") == nullptr) GTEST_SKIP() << "pulseaudio is not installed";
    std::string why;
    daemon = pa::testing::PulseDaemon::start(&why);
    ASSERT_TRUE(daemon) << "the PulseAudio daemon did not start: " << why;
  }
  std::unique_ptr<pa::testing::PulseDaemon> daemon;
};

TEST_F(SidecarLiveTest, PermissionNamesTheParentAsHolder) {
  Child child({}, {"PULSE_SERVER=" + daemon->server()}, {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(child.next());
  child.send(R"({"cmd":"check_perms","prompt":true})");
  const auto f = child.until([](const Frame& fr) { return fr.isEvent("perm_status"); });
  const json expected = {{"holder", std::filesystem::read_symlink("/proc/self/exe").string()},
                         {"state", "granted"},
                         {"type", "perm_status"},
                         {"which", "system_audio"}};
  EXPECT_EQ(f.back().text(), expected.dump());
  child.closeInput();
  EXPECT_EQ(child.waitExit(), 0);
}

TEST_F(SidecarLiveTest, CapturesTheMixWithoutTheExcludedPlayer) {
  const auto play = [&](double hz) {
    return daemon->spawn({"paplay", "-d", pa::testing::PulseDaemon::kOutputSink,
                          daemon->writeToneWav(std::to_string(int(hz)) + ".wav", hz, 60, 0.4)});
  };
  const pid_t excluded = play(440);
  play(1000);
  // Both players reach the server before the capture starts.
  ASSERT_TRUE(pa::testing::eventually([&] { return daemon->playerSinks().size() == 2; }));

  Child child({}, {"PULSE_SERVER=" + daemon->server()}, {"DISPLAY", "WAYLAND_DISPLAY"});
  ASSERT_TRUE(child.next());
  child.send(R"({"cmd":"start_tap","exclude_pids":[)" + std::to_string(excluded) + "]}");
  std::vector<float> audio;
  std::vector<std::string> texts;
  bool healthy = false;
  child.until([&](const Frame& f) {
    if (f.type == 1) {
      for (const int16_t s : f.samples()) audio.push_back(static_cast<float>(s) / 32768.0f);
    } else if (f.type == 3 && f.text().starts_with("capture")) {
      texts.push_back(f.text());
    } else if (f.isEvent("tap_health")) {
      const json e = f.event();
      healthy = healthy || (e["ioproc_running"] == true && e["output_running"] == true);
    }
    // Until the other player is heard (the tap's streams take a moment to join on a loaded machine).
    return healthy && audio.size() >= 24'000 &&
           pa::testing::goertzel(std::span<const float>(audio.end() - 24'000, audio.end()), 1000, 48'000) > 0.05;
  });
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "capture started (process tap \u2192 48000 Hz s16le mono, excluding 1 additional pid(s))");
  ASSERT_GE(audio.size(), 24'000u);
  const std::span<const float> tail(audio.end() - 24'000, audio.end());
  const double wanted = pa::testing::goertzel(tail, 1000, 48'000);
  const double left = pa::testing::goertzel(tail, 440, 48'000);
  EXPECT_GT(wanted, 0.05);
  EXPECT_LT(left, wanted / 20);
  child.closeInput();
  EXPECT_EQ(child.waitExit(), 0);
}

// A parent that dies closes our input while its supervisor signals the group: the causes come
// together, and the one that came second must not cut short the shutdown of the first. That
// shutdown stops the capture before it says so, so nothing follows its line: no PCM, no report.
TEST_F(SidecarLiveTest, CausesComingTogetherStillStopTheCapture) {
  const struct {
    const char* name;
    std::vector<int> causes;  // signals, 0 for end of input; sent back to back
  } cases[] = {
      {"end of input, then SIGTERM", {0, SIGTERM}},
      {"SIGTERM, then end of input", {SIGTERM, 0}},
      {"SIGINT, then SIGTERM", {SIGINT, SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child({}, {"PULSE_SERVER=" + daemon->server()}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(child.next());
    child.send(R"({"cmd":"start_tap"})");
    child.until([](const Frame& f) { return f.type == 3 && f.text().starts_with("capture started ("); });
    // The capture's writer is under way.
    child.until([](const Frame& f) { return f.type == 1; });
    const std::set<std::string> reasons = endBy(child, c.causes);
    std::vector<Frame> rest;
    while (auto f = child.next()) rest.push_back(*f);
    std::vector<std::string> said;
    for (const auto& t : logs(rest)) {
      if (t.starts_with("shutting down: ")) said.push_back(t);
    }
    EXPECT_EQ(said.size(), 1u) << ::testing::PrintToString(logs(rest));
    if (said.size() == 1) {
      EXPECT_TRUE(reasons.contains(said[0])) << said[0];
      EXPECT_TRUE(rest.back().isLog(said[0])) << "a frame of type " << int(rest.back().type) << " follows it";
    }
    EXPECT_EQ(child.waitExit(), 0);
  }
}

TEST(SidecarProcess, DisplayWatchFollowsTheScreenSaver) {
  std::string why;
  const auto session = platform::workspace::testing::XvfbSession::start(false, &why);
  if (!session) GTEST_SKIP() << "Xvfb could not start here: " << why;
  if (std::system("command -v xset >/dev/null 2>&1") != 0) GTEST_SKIP() << "xset is not installed";
  const std::string display = session->display();
  Child child({"--watch-display"}, {"DISPLAY=" + display});
  auto f = child.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), R"({"asleep":false,"type":"display_power"})");
  const auto xset = [&](const char* args) {
    return std::system(("DISPLAY=" + display + " xset " + args + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(xset("s activate"), 0);
  f = child.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), R"({"asleep":true,"type":"display_power"})");
  ASSERT_EQ(xset("s reset"), 0);
  f = child.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text(), R"({"asleep":false,"type":"display_power"})");
  // Commands are not read in this mode.
  child.send(R"({"cmd":"ping"})");
  child.closeInput();
  EXPECT_TRUE(child.rest().empty());
  EXPECT_EQ(child.waitExit(), 0);
}

TEST(SidecarProcess, DisplayWatchWithoutADisplayOnlyDrainsInput) {
  Child child({"--watch-display"}, {}, {"DISPLAY", "WAYLAND_DISPLAY"});
  child.send("anything");
  child.closeInput();
  EXPECT_TRUE(child.rest().empty());
  EXPECT_EQ(child.waitExit(), 0);
}

// No signal is caught in this mode. The seed event says the mode runs, so the signal reaches it and
// not the program's start.
TEST(SidecarProcess, DisplayWatchEndsBySignalsDefaultAction) {
  std::string why;
  const auto session = platform::workspace::testing::XvfbSession::start(false, &why);
  if (!session) GTEST_SKIP() << "Xvfb could not start here: " << why;
  for (const int sig : {SIGTERM, SIGINT}) {
    Child child({"--watch-display"}, {"DISPLAY=" + session->display()});
    const auto seed = child.next();
    ASSERT_TRUE(seed);
    EXPECT_TRUE(seed->isEvent("display_power")) << seed->text();
    child.signal(sig);
    EXPECT_EQ(child.waitExit(), 128 + sig) << sig;
  }
}

TEST(SidecarProcess, PropertyListTravelsInTheExecutable) {
  // objcopy writes a copy (into the scratch file): the program itself is left untouched.
  const std::string base = ::testing::TempDir() + "/sidecar-" + std::to_string(::getpid());
  const std::string out = base + ".plist";
  const std::string cmd = std::string("objcopy --dump-section .info_plist=") + out + " " + TALVANE_SIDECAR_BINARY +
                          " " + base + ".copy 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::filesystem::remove(base + ".copy");
  std::ifstream f(out);
  const std::string plist((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (const char* entry : {
           "<key>CFBundleIdentifier</key>\n\t<string>com.talvane.desktop.sidecar</string>",
           "<key>CFBundleName</key>\n\t<string>talvane-sidecar</string>",
           "<key>CFBundleVersion</key>\n\t<string>1</string>",
           "<key>CFBundleShortVersionString</key>\n\t<string>0.1.0</string>",
           "<key>NSAudioCaptureUsageDescription</key>\n\t<string>Talvane Desktop records system audio so meeting "
           "recordings capture both sides of the conversation.</string>",
           "<key>NSMicrophoneUsageDescription</key>\n\t<string>Talvane Desktop uses the microphone to record your "
           "side of meetings.</string>",
       }) {
    EXPECT_NE(plist.find(entry), std::string::npos) << entry;
  }
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace sidecar::app
