#include "lumetra/permission_commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "platform/camera/v4l2_camera_system.h"
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tuple>

#include "platform/audio/scripted_microphone.h"
#include "platform/keyboard/sim_keyboard.h"
#include "platform/privacy/sim_permission_probe.h"
#include "platform/accessibility/testing/accessibility_rig.h"
#include "screen/input/permission_report.h"

namespace tal::lumetra {
namespace {

using platform::audio::MicrophoneAuthorization;
using platform::keyboard::InputMonitoring::Status;
using platform::privacy::Permission;

struct CapturingIo final : Io {
  std::string out_, err_;
  void out(std::string_view t) override { out_ += t; }
  void err(std::string_view t) override { err_ += t; }
};

struct FixedCamera final : screen::CameraAuthorizationReader {
  std::string answer = "granted";
  int reads = 0;
  std::string authorization() override {
    ++reads;
    return answer;
  }
};

const std::string kNote =
    "note: TCC attributes an unbundled CLI to its RESPONSIBLE process \u2014 the terminal, or the host app\n"
    "that spawned this shell (unless a launcher disclaimed responsibility) \u2014 not to lumetra.\n"
    "These states are that process's grants.\n";

std::string states(const std::string& label, const std::string& screen, const std::string& ax) {
  return label + ": screen recording (CGPreflightScreenCaptureAccess) = " + screen + "\n" + label +
         ": accessibility    (AXIsProcessTrusted)             = " + ax + "\n";
}

const std::string kAskScreen =
    "requesting Screen Recording (CGRequestScreenCaptureAccess) \u2014 watch for the system prompt\u2026\n";
const std::string kAskAX =
    "requesting Accessibility (AXIsProcessTrustedWithOptions prompt) \u2014 watch for the system prompt\u2026\n";
const std::string kAskMic = "requesting Microphone (AVCaptureDevice.requestAccess) \u2014 watch for the system prompt\u2026\n";

struct Ran {
  int status = 0;
  std::string out, err;
};

// The outcome as the dispatcher turns it into an exit status.
Ran finish(const Outcome& o, CapturingIo& io) {
  Ran r{0, io.out_, io.err_};
  if (!o) {
    if (const auto* u = std::get_if<UsageError>(&o.error())) {
      r.status = 64;
      r.err += u->message + "\n";
    } else {
      r.status = 1;
    }
  }
  return r;
}

struct PermissionCase {
  const char* what;
  std::vector<std::string> args;
  bool screenGranted, axGranted;
  MicrophoneAuthorization mic;
  // What the prompts answer.
  std::optional<bool> screenAnswer, axAnswer;
  bool micAnswer;
  Ran want;
  int screenPrompts, axPrompts;
};

TEST(PermissionCommand, FlagsRequestsAndRefusals) {
  using MA = MicrophoneAuthorization;
  const std::string ng = "not-granted", g = "granted";
  const PermissionCase cases[] = {
      {"no arguments", {}, false, false, MA::kNotDetermined, true, true, true,
       {0, states("tcc preflight", ng, ng) + kNote, ""}, 0, 0},
      {"other words are ignored", {"--verbose", "x"}, true, false, MA::kNotDetermined, {}, {}, false,
       {0, states("tcc preflight", g, ng) + kNote, ""}, 0, 0},
      {"bare request asks for the two missing ones, not the microphone",
       {"--request"}, false, false, MA::kNotDetermined, true, false, true,
       {0,
        states("tcc preflight", ng, ng) + kNote + kAskScreen +
            "  returned true; a grant usually needs the host app relaunched\n" + kAskAX + "  returned false\n" +
            states("tcc preflight now", g, ng),
        ""},
       1, 1},
      {"bare request with both granted", {"--request"}, true, true, MA::kNotDetermined, {}, {}, false,
       {0, states("tcc preflight", g, g) + kNote + states("tcc preflight now", g, g), ""}, 0, 0},
      {"one grant", {"--request", "accessibility"}, false, false, MA::kNotDetermined, true, true, false,
       {0, states("tcc preflight", ng, ng) + kNote + kAskAX + "  returned true\n" + states("tcc preflight now", ng, g),
        ""},
       0, 1},
      {"microphone already granted", {"--request", "microphone"}, true, true, MA::kAuthorized, {}, {}, false,
       {0, states("tcc preflight", g, g) + kNote + kAskMic + "  returned true\n" + states("tcc preflight now", g, g), ""},
       0, 0},
      {"microphone refused", {"--request", "microphone"}, true, true, MA::kDenied, {}, {}, false,
       {0, states("tcc preflight", g, g) + kNote + kAskMic + "  returned false\n" + states("tcc preflight now", g, g), ""},
       0, 0},
      {"unknown grant", {"--request", "camera"}, false, false, MA::kNotDetermined, true, true, true,
       {64, "", "--request: unknown grant 'camera'\n"}, 0, 0},
      {"unknown grant, JSON", {"--json", "--request", "Screen_Recording"}, false, false, MA::kNotDetermined, true, true,
       true, {64, "", "--request: unknown grant 'Screen_Recording'\n"}, 0, 0},
      {"JSON reads only", {"--json"}, true, false, MA::kDenied, {}, {}, false,
       {0, "{\"accessibility\":\"not-granted\",\"microphone\":\"denied\",\"screenRecording\":\"granted\"}\n", ""}, 0, 0},
      {"request then --json: every grant", {"--request", "--json"}, false, false, MA::kNotDetermined, true, true, true,
       {0, "{\"accessibility\":\"granted\",\"microphone\":\"not-determined\",\"screenRecording\":\"granted\"}\n", ""},
       1, 1},
      {"JSON asks only for what is missing", {"--json", "--request"}, true, false, MA::kRestricted, {}, false, false,
       {0, "{\"accessibility\":\"not-granted\",\"microphone\":\"restricted\",\"screenRecording\":\"granted\"}\n", ""},
       0, 1},
      {"JSON, one grant", {"--json", "--request", "screen_recording"}, false, false, MA::kNotDetermined, true, true,
       true, {0, "{\"accessibility\":\"not-granted\",\"microphone\":\"not-determined\",\"screenRecording\":\"granted\"}\n", ""},
       1, 0},
      {"only the first --request counts", {"--request", "accessibility", "--request", "bogus"}, false, false,
       MA::kNotDetermined, {}, {}, false,
       {0, states("tcc preflight", ng, ng) + kNote + kAskAX + "  returned false\n" + states("tcc preflight now", ng, ng),
        ""},
       0, 1},
  };
  for (const auto& c : cases) {
    platform::privacy::SimPermissionProbe probe;
    probe.setGranted(Permission::screenRecording, c.screenGranted);
    probe.setGranted(Permission::accessibility, c.axGranted);
    probe.setPromptAnswer(Permission::screenRecording, c.screenAnswer);
    probe.setPromptAnswer(Permission::accessibility, c.axAnswer);
    platform::audio::ScriptedMicrophoneScript script;
    script.status = c.mic;
    script.grantOnRequest = c.micAnswer;
    platform::audio::ScriptedMicrophone mic(script);
    CapturingIo io;
    const Ran r = finish(PermissionCommand::run(c.args, io, probe, mic), io);
    EXPECT_EQ(r.status, c.want.status) << c.what;
    EXPECT_EQ(r.out, c.want.out) << c.what;
    EXPECT_EQ(r.err, c.want.err) << c.what;
    EXPECT_EQ(probe.promptCount(Permission::screenRecording), c.screenPrompts) << c.what;
    EXPECT_EQ(probe.promptCount(Permission::accessibility), c.axPrompts) << c.what;
  }
}

struct PermissionsCase {
  std::vector<std::string> args;
  Ran want;
  std::vector<std::string> calls;  // of the Input Monitoring access
  int cameraReads;
};

TEST(PermissionsCommand, FlagCombinations) {
  const std::string refuse = "permissions only reads; asking is `permission --request <grant>`, from a click\n";
  const PermissionsCase cases[] = {
      {{}, {0, "{\"inputMonitoring\":\"denied\",\"camera\":\"restricted\"}\n", ""}, {"status"}, 1},
      {{"--json"}, {0, "{\"inputMonitoring\":\"denied\",\"camera\":\"restricted\"}\n", ""}, {"status"}, 1},
      {{"--camera"}, {0, "{\"camera\":\"restricted\"}\n", ""}, {}, 1},
      {{"--input-monitoring"}, {0, "{\"inputMonitoring\":\"denied\"}\n", ""}, {"status"}, 0},
      {{"--camera", "--input-monitoring"}, {0, "{\"inputMonitoring\":\"denied\",\"camera\":\"restricted\"}\n", ""},
       {"status"}, 1},
      {{"--request-input-monitoring"}, {0, "{\"inputMonitoring\":\"granted\"}\n", ""}, {"request", "status"}, 0},
      {{"--request-input-monitoring", "--camera"},
       {0, "{\"inputMonitoring\":\"granted\",\"camera\":\"restricted\"}\n", ""}, {"request", "status"}, 1},
      {{"--request"}, {64, "", refuse}, {}, 0},
      {{"--camera", "--request", "--bogus"}, {64, "", refuse}, {}, 0},
      {{"--cam"}, {64, "", "permissions: unknown argument '--cam'\n"}, {}, 0},
      {{"--camera", "camera"}, {64, "", "permissions: unknown argument 'camera'\n"}, {}, 0},
  };
  for (const auto& c : cases) {
    platform::keyboard::SimInputMonitoringAccess access(Status::denied);
    access.setPromptAnswer(Status::granted);
    FixedCamera camera;
    camera.answer = "restricted";
    CapturingIo io;
    const Ran r = finish(PermissionsCommand::run(c.args, io, access, camera), io);
    const std::string what = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.want.status) << what;
    EXPECT_EQ(r.out, c.want.out) << what;
    EXPECT_EQ(r.err, c.want.err) << what;
    EXPECT_EQ(access.calls(), c.calls) << what;
    EXPECT_EQ(camera.reads, c.cameraReads) << what;
  }
}

TEST(PermissionReport, RequestIsReadRightAfterAndEveryStatusHasItsText) {
  FixedCamera camera;
  for (const auto& [status, text] :
       {std::pair{Status::granted, "granted"}, {Status::denied, "denied"}, {Status::notDetermined, "not-determined"}}) {
    platform::keyboard::SimInputMonitoringAccess access(status);
    EXPECT_EQ(screen::PermissionProbe::report(true, false, false, camera, access).compact(),
              std::string("{\"inputMonitoring\":\"") + text + "\"}");
  }
  // A prompt whose answer has not come yet: the state read right after the request.
  platform::keyboard::SimInputMonitoringAccess waiting(Status::notDetermined);
  EXPECT_EQ(screen::PermissionProbe::report(false, false, true, camera, waiting).compact(),
            "{\"inputMonitoring\":\"not-determined\"}");
  EXPECT_EQ(waiting.calls(), (std::vector<std::string>{"request", "status"}));
}

// Runs the built program with this process's environment and `display` as DISPLAY; its standard
// output, or what it wrote before the time ran out.
std::string runLumetra(const std::vector<std::string>& args, const std::string& display) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(TAL_LUMETRA)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(TAL_LUMETRA, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd fd{out[0], POLLIN, 0};
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return text;
}

// The program's own two commands on this machine's live answers: a private X server with a
// session bus and an accessibility registry.
TEST(PermissionCommandsLive, AnswerFromThePrivateDesktop) {
  const char* oldDisplay = std::getenv("DISPLAY");
  const char* oldBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string savedDisplay = oldDisplay ? oldDisplay : "", savedBus = oldBus ? oldBus : "";
  {
    std::string why;
    auto rig = platform::accessibility::testing::AccessibilityRig::start(&why);
    if (!rig) GTEST_SKIP() << "no accessibility desktop: " << why;
    const std::string display = rig->display();
    EXPECT_EQ(runLumetra({"permissions", "--input-monitoring"}, display), "{\"inputMonitoring\":\"granted\"}\n");
    // The camera's answer is the V4L2 layer's on this machine: "denied" only where a node refuses us.
    const std::string camera(platform::camera::rawValue(platform::camera::V4l2CameraSystem().authorization()));
    EXPECT_EQ(runLumetra({"permissions"}, display),
              "{\"inputMonitoring\":\"granted\",\"camera\":\"" + camera + "\"}\n");
    EXPECT_EQ(runLumetra({"permissions", "--request-input-monitoring"}, display), "{\"inputMonitoring\":\"granted\"}\n");
    EXPECT_EQ(runLumetra({"permission", "--json", "--request"}, display),
              "{\"accessibility\":\"granted\",\"microphone\":\"granted\",\"screenRecording\":\"granted\"}\n");
    EXPECT_EQ(runLumetra({"permission", "--request"}, display),
              states("tcc preflight", "granted", "granted") + kNote + states("tcc preflight now", "granted", "granted"));
    // No display to reach: the screen cannot be read and nobody can be asked about listening
    // (the accessibility registry answers on the bus, whatever the display).
    EXPECT_EQ(runLumetra({"permissions", "--input-monitoring"}, ":65003"), "{\"inputMonitoring\":\"not-determined\"}\n");
    EXPECT_TRUE(runLumetra({"permission", "--json"}, ":65003").ends_with(",\"screenRecording\":\"not-granted\"}\n"));
  }
  for (const auto& [name, value, had] : {std::tuple{"DISPLAY", savedDisplay, oldDisplay != nullptr},
                                         std::tuple{"DBUS_SESSION_BUS_ADDRESS", savedBus, oldBus != nullptr}}) {
    if (had) {
      ::setenv(name, value.c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
}

}  // namespace
}  // namespace tal::lumetra
