// Spawns the built helper over pipes and compares what it writes, byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/standard_fds.h"
#include "base/testing/child_process.h"
#include "platform/audio/testing/pulse_daemon.h"
#include "platform/net/testing/loopback_http_server.h"
#include "platform/video/testing/ffmpeg_decode.h"
#include "platform/workspace/testing/xvfb_session.h"
#include "pontiq/app/helper_app.h"
#include "pontiq/core/frame_reader.h"
#include "pontiq/core/frames.h"


namespace pontiq::app {
namespace {

using core::RawFrame;
using Clock = std::chrono::steady_clock;

constexpr auto kBound = std::chrono::seconds(20);

// The test itself may be started with a standard descriptor closed: the pipes it makes for its
// children must not take those numbers.
[[maybe_unused]] const bool kStandardDescriptorsOpen = (tal::base::openStandardDescriptors(), true);

class Child {
 public:
  // `noInput`: started with standard input closed, as a careless parent might. `fd3`, when given,
  // becomes the child's descriptor 3; `env` is added to the environment; `ignored` are signals it
  // starts with ignored, as under nohup.
  Child(const std::string& binary, const std::vector<std::string>& args, bool noInput = false, int fd3 = -1,
        const std::vector<std::string>& env = {}, const std::vector<int>& ignored = {})
      : process_(binary, args, {.env = env, .noInput = noInput, .fd3 = fd3, .ignored = ignored}),
        deadline_(Clock::now() + kBound) {}

  void send(const std::string& bytes) { ASSERT_TRUE(process_.send(bytes)); }
  void closeInput() { process_.closeInput(); }
  void signal(int sig) { process_.signal(sig); }
  pid_t pid() const { return process_.pid(); }

  // Waits for the process to end without reading its output; its exit status, or -1 when it is
  // still running after `bound`.
  int waitExit(std::chrono::milliseconds bound) { return process_.waitExit(bound); }
  // Bytes written to standard output and not read yet.
  int outputPending() const {
    int n = 0;
    return process_.out() >= 0 && ::ioctl(process_.out(), FIONREAD, &n) == 0 ? n : -1;
  }
  // True once no signal `sig` sent to the process is pending any more (the helper has read it).
  bool signalTaken(int sig) const {
    std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("ShdPnd:")) return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) == 0;
    }
    return false;
  }
  void closeOutput() { process_.closeOutput(); }

  // Reads standard output until it holds `count` whole frames (or ends); false on timeout.
  bool waitForFrames(size_t count) {
    while (frames().size() < count) {
      if (!pump()) return frames().size() >= count;
    }
    return true;
  }
  // Reads standard output until it holds the frame (or ends); false on timeout.
  bool waitForFrame(const RawFrame& frame) {
    for (;;) {
      const auto f = frames();
      if (std::find(f.begin(), f.end(), frame) != f.end()) return true;
      if (!pump()) return false;
    }
  }
  // Reads both streams to their end and reaps the child; the exit status, or -1 on timeout.
  int finish() {
    while (pump()) {
    }
    if (Clock::now() >= deadline_) return -1;
    return process_.reap();
  }

  const std::string& out() const { return outText_; }
  const std::string& err() const { return errText_; }
  std::vector<RawFrame> frames() const {
    core::FrameReader r(4 * core::maxFramePayloadBytes);
    r.feed(outText_);
    std::vector<RawFrame> f;
    while (auto x = r.next()) f.push_back(*x);
    return f;
  }

 private:
  // One round of reading; false once both streams ended or time ran out.
  bool pump() {
    if (process_.out() < 0 && process_.err() < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{process_.out(), POLLIN, 0}, {process_.err(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left)) <= 0) return Clock::now() < deadline_;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      if (!fds[i].revents) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? outText_ : errText_).append(buf, static_cast<size_t>(n));
      } else if (i == 0) {
        process_.closeOutput();
      } else {
        process_.closeError();
      }
    }
    return true;
  }

  tal::base::testing::ChildProcess process_;
  std::string outText_, errText_;
  Clock::time_point deadline_;
};

const std::string kHelper = TALVANE_PONTIQ_BINARY;
// The same program on each variant of the library double, and on the empty stub.
const std::string kDoubleDir = TALVANE_PONTIQ_DOUBLE_DIR;
const std::string kEmptyStubHelper = kDoubleDir + "/talvane-pontiq-empty";
const std::string kUsage =
    "usage: talvane-pontiq [--key-file <path>] [--audio-marker <path>] [--conformance]\n"
    "       talvane-pontiq --restore-audio --audio-marker <path>\n"
    "\n"
    "  --key-file <path>      the client key (Secure Enclave, or a software key where there is none)\n"
    "  --audio-marker <path>  the mic/speaker restore marker\n"
    "  --restore-audio        one-shot: give back what the marker names, delete it, exit 0\n"
    "  --conformance          deterministic mode for conformance/harness (no LAN, no devices)\n";

std::string frameBytes(uint8_t type, const std::string& payload) {
  const auto f = core::encodeFrame(static_cast<core::FrameType>(type), payload);
  return std::string(f.begin(), f.end());
}

const std::string kHelloFrames =
    frameBytes(3, "talvane-pontiq 0.1.0 protocol=1") +
    frameBytes(2, R"({"abi_version":0,"cable":false,"companions":false,"hosting":false,"layouts":false,)"
                  R"("secure_enclave":false,"type":"room_hello","version":1})");

TEST(HelperProcess, VersionHelpAndUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"--version"}, 0, "talvane-pontiq 0.1.0 protocol=1\n", ""},
      {{"--conformance", "--version"}, 0, "talvane-pontiq 0.1.0 protocol=1\n", ""},
      {{"--help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--bogus"}, 64, "", "talvane-pontiq: unknown argument\n" + kUsage},
      {{"--restore-audio"}, 64, "", "talvane-pontiq: --restore-audio needs --audio-marker\n" + kUsage},
      {{"--key-file"}, 64, "", "talvane-pontiq: --key-file needs a path\n" + kUsage},
  };
  for (const auto& c : cases) {
    Child child(kHelper, c.args);
    EXPECT_EQ(child.finish(), c.status) << ::testing::PrintToString(c.args);
    EXPECT_EQ(child.out(), c.out);
    EXPECT_EQ(child.err(), c.err);
  }
}

TEST(HelperProcess, WithoutTheLibraryLiveModeExits70WithTheBuildHint) {
  Child child(kEmptyStubHelper, {"--key-file", "/nonexistent/key"});
  ASSERT_EQ(child.finish(), 70);
  EXPECT_EQ(child.out(), "");
  EXPECT_TRUE(child.err().starts_with(
      "talvane-pontiq: built without the Pontiq library (the empty stub was linked).\nBuild it, then rebuild: "))
      << child.err();
  EXPECT_NE(child.err().find("<talvane-room checkout>"), std::string::npos);
  EXPECT_TRUE(child.err().ends_with("\n"));
  EXPECT_EQ(std::count(child.err().begin(), child.err().end(), '\n'), 2);
  // Conformance mode never needs the library.
  Child conformance(kEmptyStubHelper, {"--conformance"});
  conformance.closeInput();
  ASSERT_EQ(conformance.finish(), 0);
  EXPECT_EQ(conformance.out(), kHelloFrames + frameBytes(3, "room_link.shutdown reason=stdin-closed"));
}

TEST(HelperProcess, RestoreRun) {
  {
    Child child(kHelper, {"--restore-audio", "--conformance", "--audio-marker", "/nonexistent/marker"});
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(child.out(), frameBytes(3, "talvane-pontiq 0.1.0 protocol=1 mode=restore-audio"));
  }
  {
    Child child(kHelper, {"--restore-audio", "--audio-marker", "/nonexistent/marker"});
    EXPECT_EQ(child.finish(), 0);
    EXPECT_EQ(child.out(), frameBytes(3, "talvane-pontiq 0.1.0 protocol=1 mode=restore-audio") +
                               frameBytes(3, "room_link.audio_restored marker=false"));
  }
}

// With nothing on the link queue the drain is over at once: the helper must not sit out the drain's
// bound, and a wait on that timer never ends before it. A busy machine may make one run slow (its
// start-up is not timed: the hello says it is reading), never each of them.
TEST(HelperProcess, EndOfInputShutsDownInOrder) {
  bool beforeTheDrainBound = false;
  for (int run = 0; run < 3 && !beforeTheDrainBound; ++run) {
    SCOPED_TRACE(run);
    Child child(kHelper, {"--conformance"});
    ASSERT_TRUE(child.waitForFrames(2));
    child.send("   \t \n");  // blank: nothing at all
    child.closeInput();
    const auto start = Clock::now();
    ASSERT_EQ(child.finish(), 0);
    beforeTheDrainBound = Clock::now() - start < std::chrono::nanoseconds(kShutdownDrainNanos);
    EXPECT_EQ(child.out(), kHelloFrames + frameBytes(3, "room_link.shutdown reason=stdin-closed"));
    EXPECT_EQ(child.err(), "");
  }
  EXPECT_TRUE(beforeTheDrainBound) << "every run waited out the drain's bound with nothing to drain";
}

TEST(HelperProcess, EachShutdownSignalEndsTheRunOnce) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Child child(kHelper, {"--conformance"});
    ASSERT_TRUE(child.waitForFrames(2));
    child.signal(sig);
    child.signal(sig);  // a second one during shutdown adds nothing
    ASSERT_EQ(child.finish(), 0) << sig;
    EXPECT_EQ(child.out(), kHelloFrames + frameBytes(3, "room_link.shutdown reason=signal-" + std::to_string(sig)));
  }
}

// A helper started under nohup (SIGHUP ignored) or as an asynchronous command of a script (SIGINT
// ignored) keeps that signal ignored: sent first, it starts no shutdown; the SIGTERM after it does.
TEST(HelperProcess, ASignalInheritedAsIgnoredStaysIgnored) {
  for (int sig : {SIGHUP, SIGINT}) {
    SCOPED_TRACE(sig);
    Child child(kHelper, {"--conformance"}, false, -1, {}, {sig});
    ASSERT_TRUE(child.waitForFrames(2));
    child.signal(sig);
    child.signal(SIGTERM);
    ASSERT_EQ(child.finish(), 0);
    EXPECT_EQ(child.out(), kHelloFrames + frameBytes(3, "room_link.shutdown reason=signal-15"));
  }
}

TEST(HelperProcess, ConformanceSessionByteForByte) {
  Child child(kHelper, {"--conformance"});
  child.send(
      "{\"cmd\":\"room_browse_start\"}\n"
      "{\"cmd\":\"room_link\",\"box_id\":\"b\",\"code\":\"12\",\"scopes\":[\"mic\"]}\n"
      "{\"cmd\":\"room_mute_self\",\"exclude_pids\":[]}\n");
  child.closeInput();
  ASSERT_EQ(child.finish(), 0);
  EXPECT_EQ(child.out(),
            kHelloFrames + frameBytes(2, R"({"state":"browsing","type":"room_browse_state"})") +
                frameBytes(3, "room_link.link_rejected reason=code") +
                frameBytes(2, R"({"code":"bad-request","op":"link","type":"room_error"})") +
                frameBytes(2, R"({"marker":true,"mic_muted":true,"speaker_muted":true,"type":"room_audio"})") +
                frameBytes(3, "room_link.shutdown reason=stdin-closed"));
}

TEST(HelperProcess, EveryConformanceAnswer) {
  struct Case {
    std::string line;
    std::string frames;
  };
  const auto error = [](const char* op, const char* code) {
    return frameBytes(2, std::string(R"({"code":")") + code + R"(","op":")" + op + R"(","type":"room_error"})");
  };
  const Case cases[] = {
      {R"({"cmd":"room_link","box_id":"b","code":"123456","scopes":["mic"]})", error("link", "unreachable")},
      {R"({"cmd":"room_link","box_id":"b","presence":"cable","scopes":["mic"]})", error("link", "unsupported")},
      {R"({"cmd":"room_chirp","box_id":"b"})", frameBytes(3, "room_link.chirp outcome=unreachable status=0")},
      {R"({"cmd":"room_profile","display_name":"Ann"})", error("profile", "unsupported")},
      {R"({"cmd":"room_present","on":true})", error("present", "bad-request")},
      {R"({"cmd":"room_present","on":false})", error("present", "bad-request")},
      {R"({"cmd":"room_accept","offer":1,"scopes":["mic"]})", error("accept", "unsupported")},
      {R"({"cmd":"room_decline","offer":1})", error("decline", "unsupported")},
      {R"({"cmd":"room_mute_self","exclude_pids":[5]})",
       frameBytes(2, R"({"marker":true,"mic_muted":true,"speaker_muted":true,"type":"room_audio"})")},
      {R"({"cmd":"room_restore_self"})",
       frameBytes(2, R"({"marker":false,"mic_muted":false,"speaker_muted":false,"type":"room_audio"})")},
      {R"({"cmd":"room_audio","bridge":true,"route":"room","exclude_pids":[]})",
       frameBytes(
           2,
           R"({"mic_in_use":false,"speaker_in_use":false,"state":"unavailable","tap":false,"type":"room_audio_bridge"})")},
      {R"({"cmd":"room_audio","bridge":false,"route":"laptop","exclude_pids":[]})",
       frameBytes(
           2, R"({"mic_in_use":false,"speaker_in_use":false,"state":"off","tap":false,"type":"room_audio_bridge"})")},
      {R"({"cmd":"room_control","action":"pause"})", error("control", "bad-request")},
      {R"({"cmd":"room_team","team_id":"t"})", error("host", "bad-request")},
      {R"({"cmd":"room_host_start"})", error("host", "bad-request")},
      {R"({"cmd":"room_host_cancel"})", error("host", "bad-request")},
      {R"({"cmd":"room_layout","layout":"screen-notes"})", error("layout", "unsupported")},
      {R"({"cmd":"_inject","event":{"z":[1,{"b":2,"a":null}],"a":"x/y","type":"room_lost"}})",
       frameBytes(2, R"({"a":"x/y","type":"room_lost","z":[1,{"a":null,"b":2}]})")},
      {R"({"cmd":"room_browse_start"})", frameBytes(2, R"({"state":"browsing","type":"room_browse_state"})")},
      {R"({"cmd":"room_browse_stop"})", frameBytes(2, R"({"state":"stopped","type":"room_browse_state"})")},
      {R"({"cmd":"room_leave"})", frameBytes(3, "room_link.leave_ignored reason=no-link")},
      {"  {\"cmd\":\"room_leave\"}\r", frameBytes(3, "room_link.leave_ignored reason=no-link")},
      {"not json", frameBytes(3, "room_link.command_ignored reason=malformed bytes=8")},
      {std::string("{\"cmd\":\"room_leave\"}\0garbage", 28),
       frameBytes(3, "room_link.command_ignored reason=malformed bytes=28")},
  };
  std::string input;
  std::string want = kHelloFrames;
  for (const auto& c : cases) {
    input += c.line + "\n";
    want += c.frames;
  }
  Child child(kHelper, {"--conformance"});
  child.send(input);
  child.closeInput();
  ASSERT_EQ(child.finish(), 0);
  want += frameBytes(3, "room_link.shutdown reason=stdin-closed");
  EXPECT_EQ(child.out(), want);
}

TEST(HelperProcess, OversizedInjectAndOverlongLine) {
  Child child(kHelper, {"--conformance"});
  // An event of 1,048,577 bytes once serialised.
  const std::string filler(core::maxFramePayloadBytes + 1 - std::string(R"({"a":""})").size(), 'x');
  child.send(R"({"cmd":"_inject","event":{"a":")" + filler + "\"}}\n");
  child.send(std::string(3 * 1024 * 1024, ' ') + "x\n");
  child.send("{\"cmd\":\"room_leave\"}\n");
  child.closeInput();
  ASSERT_EQ(child.finish(), 0);
  EXPECT_EQ(child.out(), kHelloFrames + frameBytes(3, "room_link.event_dropped reason=oversized bytes=1048577") +
                             frameBytes(3, "room_link.command_ignored reason=too-long") +
                             frameBytes(3, "room_link.leave_ignored reason=no-link") +
                             frameBytes(3, "room_link.shutdown reason=stdin-closed"));
}

TEST(HelperProcess, ClosedOutputDoesNotStopTheHelper) {
  Child child(kHelper, {"--conformance"});
  ASSERT_TRUE(child.waitForFrames(2));
  child.closeOutput();
  // The helper keeps reading commands after its output is gone, and still ends on end of input.
  child.send("{\"cmd\":\"room_browse_start\"}\n");
  child.closeInput();
  EXPECT_EQ(child.finish(), 0);
}

// Live mode on each variant of the library double: hello says which groups the library has.
TEST(HelperProcess, LiveHelloFollowsTheLinkedLibrary) {
  struct Case {
    const char* variant;
    const char* hello;
  };
  const Case cases[] = {
      {"companion", R"({"abi_version":1,"cable":false,"companions":true,"hosting":false,"layouts":false,)"},
      {"base", R"({"abi_version":1,"cable":false,"companions":false,"hosting":false,"layouts":false,)"},
      {"all", R"({"abi_version":1,"cable":true,"companions":true,"hosting":true,"layouts":true,)"},
  };
  for (const auto& c : cases) {
    Child child(kDoubleDir + "/talvane-pontiq-" + c.variant, {});
    child.closeInput();
    ASSERT_EQ(child.finish(), 0) << c.variant;
    const auto frames = child.frames();
    const auto hello = std::find_if(frames.begin(), frames.end(), [](const RawFrame& f) { return f.type == 2; });
    ASSERT_NE(hello, frames.end()) << c.variant;
    EXPECT_EQ(hello->payload, std::string(c.hello) + R"("secure_enclave":false,"type":"room_hello","version":1})");
    EXPECT_EQ(frames.back(), (RawFrame{3, "room_link.shutdown reason=stdin-closed"}));
  }
}

// The double scripted from outside: the library answers with another interface version.
TEST(HelperProcess, ScriptedDoubleReportsAnInterfaceMismatchOnlyInTheLog) {
  int control[2];
  ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
  const std::string script = "abi 2\nstart\n";
  ASSERT_EQ(::write(control[1], script.data(), script.size()), static_cast<ssize_t>(script.size()));
  Child child(kDoubleDir + "/talvane-pontiq-companion", {}, false, control[0], {"TLPQ_DOUBLE_CONTROL_FD=3"});
  ::close(control[0]);
  child.closeInput();
  ASSERT_EQ(child.finish(), 0);
  ::close(control[1]);
  const auto frames = child.frames();
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[1], (RawFrame{3, "room_link.key_ephemeral reason=no-key-file secure_enclave=false"}));
  EXPECT_EQ(frames[2], (RawFrame{3, "room_link.abi_mismatch library=2 header=1"}));
  EXPECT_TRUE(frames[3].payload.starts_with(R"({"abi_version":2,)")) << frames[3].payload;
}

// The live helper loads its key at hello: made and saved on the first run, read back quietly after.
TEST(HelperProcess, LiveHelloLoadsTheClientKey) {
  const std::string dir = "/tmp/pontiq-key-" + std::to_string(::getpid());
  const std::string path = dir + "/keys/key.json";
  std::vector<std::vector<RawFrame>> runs;
  for (int run = 0; run < 2; ++run) {
    Child child(kDoubleDir + "/talvane-pontiq-companion", {"--key-file", path});
    child.closeInput();
    ASSERT_EQ(child.finish(), 0);
    runs.push_back(child.frames());
  }
  std::filesystem::remove_all(dir);
  const std::string hello = R"({"abi_version":1,"cable":false,"companions":true,"hosting":false,"layouts":false,)"
                            R"("secure_enclave":false,"type":"room_hello","version":1})";
  ASSERT_GE(runs[0].size(), 3u);
  EXPECT_EQ(runs[0][1], (RawFrame{3, "room_link.key_created secure_enclave=false"}));
  EXPECT_EQ(runs[0][2], (RawFrame{2, hello}));
  ASSERT_GE(runs[1].size(), 2u);
  EXPECT_EQ(runs[1][1], (RawFrame{2, hello}));
}

// Closed standard input is an input at its end, not a free descriptor number for the next one opened.
// Whatever starts beside the program's own start-up (a library's thread opening files) must not take
// that number first: a run that reads from the wrong descriptor never ends. Repeated, since such a
// race is lost only now and then.
TEST(HelperProcess, StartedWithStandardInputClosedEndsAtOnce) {
  for (int run = 0; run < 4; ++run) {
    Child child(kHelper, {"--conformance"}, true);
    ASSERT_EQ(child.finish(), 0) << "run " << run;
    EXPECT_EQ(child.out(), kHelloFrames + frameBytes(3, "room_link.shutdown reason=stdin-closed"));
  }
  for (int run = 0; run < 4; ++run) {
    Child child(kHelper, {}, true);
    ASSERT_EQ(child.finish(), 0) << "live run " << run;
    const auto frames = child.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), (RawFrame{3, "room_link.shutdown reason=stdin-closed"}));
  }
}

// Makes the helper's command queue block in a frame write: one event far larger than the pipe.
void blockOutput(Child& child) {
  ASSERT_TRUE(child.waitForFrames(2));
  const std::string filler(200'000, 'x');
  child.send(R"({"cmd":"_inject","event":{"type":"room_lost","box_id":")" + filler + "\"}}\n");
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (child.outputPending() < 65536 && Clock::now() < deadline) sched_yield();
  ASSERT_GE(child.outputPending(), 65536);
}

// The reader is stuck handing the blocked command over; the parent's closing our input still ends the run.
TEST(HelperProcess, ShutdownStaysBoundedWhileTheParentIsNotReading) {
  const struct {
    const char* name;
    bool command;  // another command sent behind the blocked one
    int sig;       // 0: end of input
  } cases[] = {
      {"SIGTERM", false, SIGTERM},
      {"end of input", false, 0},
      {"end of input behind another command", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(kHelper, {"--conformance"});
    blockOutput(child);
    if (c.command) child.send("{\"cmd\":\"room_browse_start\"}\n");
    if (c.sig != 0) {
      child.signal(c.sig);
    } else {
      child.closeInput();
    }
    EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 0);
  }
}

TEST(HelperProcess, NoCommandIsDispatchedOnceTheShutdownBegan) {
  Child child(kHelper, {"--conformance"});
  blockOutput(child);
  child.signal(SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!child.signalTaken(SIGTERM) && Clock::now() < deadline) sched_yield();
  ASSERT_TRUE(child.signalTaken(SIGTERM));
  child.send("{\"cmd\":\"room_browse_start\"}\n{\"cmd\":\"room_leave\"}\n");
  ASSERT_EQ(child.finish(), 0);
  const auto frames = child.frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].payload.substr(0, 20), R"({"box_id":"xxxxxxxxx)");
  EXPECT_EQ(frames[3], (RawFrame{3, "room_link.shutdown reason=signal-15"}));
}

// A box stand-in on loopback answering the info read, and a double scripted through descriptor 3.
class LinkingChild {
 public:
  explicit LinkingChild(const std::string& script, const std::vector<std::string>& env = {})
      : box_(false, [](const std::string&) {
          return platform::net::testing::LoopbackHttpServer::Reply{platform::net::testing::LoopbackHttpServer::reply(
              200, R"({"box_id":"box-1","room_name":"Blue Room","roles":false})")};
        }) {
    EXPECT_EQ(::pipe2(control_, O_CLOEXEC), 0);
    tell(script + "start\n");
    std::vector<std::string> environment{"TLPQ_DOUBLE_CONTROL_FD=3"};
    environment.insert(environment.end(), env.begin(), env.end());
    child_ = std::make_unique<Child>(kDoubleDir + "/talvane-pontiq-companion", std::vector<std::string>{}, false,
                                     control_[0], environment);
    ::close(control_[0]);
  }
  ~LinkingChild() {
    child_.reset();
    ::close(control_[1]);
  }
  void tell(const std::string& lines) {
    ASSERT_EQ(::write(control_[1], lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  }
  void link() {
    child_->send(R"({"cmd":"room_link","address":"127.0.0.1:)" + std::to_string(box_.port()) +
                 R"(","code":"123456","scopes":["mic","speaker"]})" + "\n");
  }
  Child& child() { return *child_; }

 private:
  platform::net::testing::LoopbackHttpServer box_;
  int control_[2] = {-1, -1};
  std::unique_ptr<Child> child_;
};

TEST(HelperProcess, LinksByTypedAddressOnTheDoubleAndLeaves) {
  LinkingChild run("");
  Child& child = run.child();
  run.link();
  ASSERT_TRUE(child.waitForFrame({2, R"({"step":"connecting","type":"room_link_progress"})"}));
  run.tell("emit 1 scopes=6 role=1\n");
  const RawFrame linked{2, R"({"box_id":"box-1","fingerprint":"0123abcd4567ef0189abcdef01234567","role":"owner",)"
                           R"("roles":false,"room_name":"Blue Room","scopes":["mic","speaker"],"type":"room_linked"})"};
  ASSERT_TRUE(child.waitForFrame(linked));
  child.send("{\"cmd\":\"room_leave\"}\n");
  ASSERT_TRUE(child.waitForFrame({2, R"({"reason":"left","type":"room_closed"})"}));
  child.closeInput();
  ASSERT_EQ(child.finish(), 0);
  const auto frames = child.frames();
  const auto at = [&](const RawFrame& f) { return std::find(frames.begin(), frames.end(), f) - frames.begin(); };
  EXPECT_LT(at({2, R"({"step":"info","type":"room_link_progress"})"}),
            at({3, "room_link.connect_attempt pinned=false https=false"}));
  EXPECT_LT(at(linked), at({3, "room_link.linked room=Blue_Room role=owner"}));
  EXPECT_LT(at({3, "room_link.closed reason=left"}), at({2, R"({"reason":"left","type":"room_closed"})"}));
  EXPECT_EQ(frames.back(), (RawFrame{3, "room_link.shutdown reason=stdin-closed"}));
}

// The whole road of presenting: a window on an X display, picked by a click in the helper's picker
// (shown from its main thread), reaches the library double as H.264 that decodes to the window's
// picture; closing the window ends the run.
TEST(HelperProcess, APickedWindowReachesTheLibraryAsH264OfItsPicture) {
  std::string why;
  const auto desktop = platform::workspace::testing::XvfbSession::start(true, &why);
  if (!desktop) GTEST_SKIP() << "no X test session: " << why;
  const pid_t bars = desktop->spawn(TAL_X11_TEST_CLIENT, {"TalBars", "--bars", "--geometry", "320x180+50+50"});
  ASSERT_TRUE(desktop->waitForManagedClient(bars));
  char dir[] = "/tmp/pontiq-screen-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string unitsFile = std::string(dir) + "/units.h264";

  LinkingChild run("", {"DISPLAY=" + desktop->display(), "TLPQ_DOUBLE_SCREEN_FILE=" + unitsFile});
  Child& child = run.child();
  run.link();
  ASSERT_TRUE(child.waitForFrame({2, R"({"step":"connecting","type":"room_link_progress"})"}));
  run.tell("emit 1 scopes=6 role=1\n");
  ASSERT_TRUE(child.waitForFrame({3, "room_link.linked room=Blue_Room role=owner"}));
  child.send(R"({"cmd":"room_present","on":true})"
             "\n");
  ASSERT_TRUE(child.waitForFrame({2, R"({"state":"picking","type":"room_present_state"})"}));
  ASSERT_TRUE(desktop->waitForPointerGrab());
  desktop->click(50 + 160, 50 + 90);
  ASSERT_TRUE(child.waitForFrame({2, R"({"state":"presenting","type":"room_present_state"})"}));
  std::vector<uint8_t> units;
  ASSERT_TRUE(platform::workspace::testing::eventually(
      [&] {
        std::ifstream f(unitsFile, std::ios::binary);
        units.assign(std::istreambuf_iterator<char>(f), {});
        return !units.empty() && !platform::video::testing::decodeFirstPictureRGB(units, 320, 180).empty();
      },
      20));
  const auto rgb = platform::video::testing::decodeFirstPictureRGB(units, 320, 180);
  const int kBars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                           {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  for (int bar = 0; bar < 8; ++bar) {
    const size_t at = (static_cast<size_t>(90) * 320 + static_cast<size_t>(bar * 40 + 20)) * 3;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(rgb[at + static_cast<size_t>(c)], kBars[bar][c], 24) << bar;
  }

  desktop->kill(bars);
  ASSERT_TRUE(child.waitForFrame({2, R"({"state":"failed","type":"room_present_state"})"}));
  child.closeInput();
  EXPECT_EQ(child.finish(), 0);
  std::filesystem::remove_all(dir);
}

// The parent goes while connect blocks: the helper still ends, within its drain, with status 0.
TEST(HelperProcess, EndOfInputWhileConnectBlocksExitsWithinTheDrain) {
  LinkingChild run("hold tlpq_connect\n");
  Child& child = run.child();
  run.link();
  ASSERT_TRUE(child.waitForFrame({3, "room_link.connect_attempt pinned=false https=false"}));
  child.closeInput();
  EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 0);
}

TEST(FramesTool, PrintsOneLinePerFrame) {
  Child tool(TAL_FRAMES_BINARY, {});
  tool.send(kHelloFrames + frameBytes(3, "a b") + frameBytes(3, std::string("x\0y", 3)));
  tool.closeInput();
  ASSERT_EQ(tool.finish(), 0);
  EXPECT_EQ(tool.out(),
            "L talvane-pontiq 0.1.0 protocol=1\n"
            "E {\"abi_version\":0,\"cable\":false,\"companions\":false,\"hosting\":false,\"layouts\":false,"
            "\"secure_enclave\":false,\"type\":\"room_hello\",\"version\":1}\n"
            "L a b\n" +
                std::string("L x\0y\n", 6));
  Child cut(TAL_FRAMES_BINARY, {});
  cut.send(frameBytes(3, "whole").substr(0, 7));
  cut.closeInput();
  EXPECT_EQ(cut.finish(), 1);
}

// --- self-mute ---------------------------------------------------------------------------------

const std::string kMuteCommand = R"({"cmd":"room_mute_self","exclude_pids":[]})"
                                 "\n";
const std::string kRestoreCommand = R"({"cmd":"room_restore_self"})"
                                    "\n";
std::string audioFrame(bool on) {
  const std::string v = on ? "true" : "false";
  return frameBytes(
      2, R"({"marker":)" + v + R"(,"mic_muted":)" + v + R"(,"speaker_muted":)" + v + R"(,"type":"room_audio"})");
}

TEST(HelperProcess, SelfMuteWithoutAMarkerPath) {
  Child child(kDoubleDir + "/talvane-pontiq-companion", {});
  child.send(kMuteCommand + kRestoreCommand);
  child.closeInput();
  ASSERT_EQ(child.finish(), 0);
  const std::string expected = frameBytes(3, "room_link.audio_rejected reason=no-marker-path") +
                               frameBytes(2, R"({"code":"bad-request","op":"audio","type":"room_error"})") +
                               audioFrame(false);
  EXPECT_NE(child.out().find(expected), std::string::npos);
}

bool eventually(const std::function<bool()>& pred) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// On a private sound server: a muting helper shut down in order gives the speakers back and keeps
// the microphone muted; one killed while muted leaves everything to the restore run.
TEST(HelperProcess, SelfMuteOnASoundServerSurvivesShutdownAndAKill) {
  using platform::audio::testing::PulseDaemon;
  if (!PulseDaemon::available()) GTEST_SKIP() << "no pulseaudio program on this machine";
  std::string why;
  auto daemon = PulseDaemon::start(&why);
  ASSERT_TRUE(daemon) << why;
  const pid_t player =
      daemon->spawn({"paplay", "-d", PulseDaemon::kOutputSink, daemon->writeToneWav("t.wav", 440, 60, 0.2)});
  ASSERT_TRUE(eventually([&] { return daemon->playerSinks().contains(player); }));
  const std::string marker = daemon->directory() + "/state/marker.json";
  const std::vector<std::string> env{"PULSE_SERVER=" + daemon->server()};
  const auto micMuted = [&] {
    return daemon->run({"pactl", "get-source-mute", PulseDaemon::kMicrophone}) ==
           std::optional<std::string>("Mute: yes\n");
  };
  const auto playerOnTap = [&] {
    const auto sinks = daemon->playerSinks();
    return sinks.contains(player) && sinks.at(player).starts_with("lab.talvane.pontiq.self-mute.");
  };
  const auto playerBack = [&] {
    const auto sinks = daemon->playerSinks();
    return sinks.contains(player) && sinks.at(player) == PulseDaemon::kOutputSink;
  };

  {
    Child child(kDoubleDir + "/talvane-pontiq-companion", {"--audio-marker", marker}, false, -1, env);
    // The second mute changes nothing: its own answer, and no second event from the change handler.
    child.send(kMuteCommand + kMuteCommand +
               R"({"cmd":"room_present","on":true})"
               "\n");
    child.closeInput();
    ASSERT_EQ(child.finish(), 0);
    const std::string& out = child.out();
    const auto first = out.find(audioFrame(true));
    ASSERT_NE(first, std::string::npos) << out;
    const auto second = out.find(audioFrame(true), first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(out.find(audioFrame(true), second + 1), std::string::npos);
    EXPECT_NE(out.find(frameBytes(3, "room_link.audio_release speaker=back mic_muted=true marker=true")),
              std::string::npos);
    EXPECT_TRUE(micMuted());
    EXPECT_TRUE(eventually(playerBack));
    EXPECT_TRUE(std::filesystem::exists(marker));
  }
  {
    Child child(kDoubleDir + "/talvane-pontiq-companion", {"--audio-marker", marker}, false, -1, env);
    child.send(kMuteCommand);
    while (child.out().find(audioFrame(true)) == std::string::npos) {
      ASSERT_TRUE(child.waitForFrames(child.frames().size() + 1)) << child.out();
    }
    ASSERT_TRUE(eventually(playerOnTap));
    child.signal(SIGKILL);
    EXPECT_EQ(child.waitExit(std::chrono::seconds(10)), 128 + SIGKILL);
  }
  EXPECT_TRUE(micMuted());
  EXPECT_TRUE(playerOnTap());
  Child restore(kHelper, {"--restore-audio", "--audio-marker", marker}, false, -1, env);
  EXPECT_EQ(restore.finish(), 0);
  EXPECT_NE(restore.out().find(frameBytes(3, "room_link.audio_restored marker=true")), std::string::npos)
      << restore.out();
  EXPECT_FALSE(micMuted());
  EXPECT_TRUE(eventually(playerBack));
  EXPECT_EQ(daemon->run({"pactl", "list", "short", "sinks"}).value_or("").find("lab.talvane.pontiq.self-mute."),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(marker));
  daemon->stop(player);
}

// A restore run waiting for a sound server that never answers still ends on a shutdown signal.
TEST(HelperProcess, RestoreRunEndsOnASignalWhileWaitingForTheSoundServer) {
  const std::string dir = "/tmp/pontiq-restore-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/marker.json") << R"({"devices":[],"speaker_tap":true,"version":2,"written_at":"x"})";
  Child child(kHelper, {"--restore-audio", "--audio-marker", dir + "/marker.json"}, false, -1,
              {"PULSE_SERVER=unix:" + dir + "/no-server"});
  ASSERT_TRUE(child.waitForFrames(1));
  child.signal(SIGTERM);
  // Well before the five seconds the run waits for a server could pass (its start-up is behind us):
  // a signal held back until that wait ends shows here.
  EXPECT_EQ(child.waitExit(std::chrono::seconds(3)), 128 + SIGTERM);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pontiq::app
