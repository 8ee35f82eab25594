// The capture run inside the test process, over the simulated desktop: endings and the manifest's
// sources that the test build of the program cannot reach. Signals are left alone here.
#include "lumetra/capture_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lumetra/desktop.h"
#include "lumetra/sim_capture_kit.h"
#include "platform/text/sim_text_recognizer.h"

namespace tal::lumetra {
namespace {

namespace fs = std::filesystem;

class RecordingIo final : public Io {
 public:
  void out(std::string_view text) override {
    std::lock_guard lock(mu_);
    out_ += text;
  }
  void err(std::string_view text) override {
    std::lock_guard lock(mu_);
    err_ += text;
  }
  std::string outText() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string errText() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  std::string out_, err_;
};

class CaptureRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("lumetra_capture_run_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    sim_.kit().ownsSignals = false;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the command on a thread of its own while this thread serves the main queue, as the
  // program does; `during` runs on a third thread while it records.
  Outcome run(std::vector<std::string> args, const std::function<void()>& during = nullptr) {
    std::optional<Outcome> outcome;
    std::atomic<bool> done{false};
    std::thread command([&] {
      Services services{sim_.workspace, recognizer_, io_, nullptr};
      outcome.emplace(CaptureCommand::run(args, services, sim_.kit()));
      done = true;
      main_.async([] {});
    });
    std::thread side;
    if (during) side = std::thread(during);
    while (!done.load()) main_.waitAndRun(-1);
    command.join();
    if (side.joinable()) side.join();
    return *outcome;
  }
  bool waitForOut(const std::string& text) {
    for (int i = 0; i < 600; ++i) {
      if (io_.outText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string description(const Outcome& o) {
    if (o) return "(success)";
    if (const auto* e = std::get_if<CommandError>(&o.error())) return e->description;
    return "usage: " + std::get<UsageError>(o.error()).message;
  }

  base::MainQueue main_{"capture-test-main"};
  SimCaptureKit sim_{main_};
  platform::text::SimTextRecognizer recognizer_;
  RecordingIo io_;
  fs::path dir_;
};

TEST_F(CaptureRun, StartStalledInPermission) {
  sim_.permission.setGranted(platform::privacy::Permission::screenRecording, false);
  const Outcome o = run({"--display", "1", "--seconds", "1", "--out", dir_.string()});
  EXPECT_EQ(description(o), "capture did not start \u2014 stalled in `permission` (report above)");
  const std::string out = io_.outText();
  EXPECT_NE(out.find("\n--- start (named states; no deadline) ---\n  permission "), std::string::npos) << out;
  EXPECT_NE(out.find(" ms   \u2190 STALLED here\n  waiting for: the Screen Recording TCC preflight"), std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("stop reason: n/a\n")) << out;
  EXPECT_EQ(out.find("side channel pointer-ax:"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "take.json"));
}

// A microphone that delivers: the narration line, and narration, its start and its device in take.json.
TEST_F(CaptureRun, NarrationInTheManifest) {
  platform::audio::ScriptedMicrophoneScript script;
  script.devices = {{"mic-1", "Desk Microphone"}};
  script.defaultUID = "mic-1";
  sim_.microphone = std::make_shared<platform::audio::ScriptedMicrophone>(script);
  auto mic = sim_.microphone;
  uint64_t deliveredAt = 0;
  const Outcome o =
      run({"--synthetic", "64x64", "--no-pointer", "--narration", "--seconds", "3", "--out", dir_.string()}, [&] {
        ASSERT_TRUE(
            waitForOut("side channels: off (--no-pointer)\nnarration: narration.m4a from the default "
                       "microphone\n"));
        ASSERT_TRUE(waitForOut("start: \u2192 capturing"));
        deliveredAt = static_cast<uint64_t>(base::SystemClock::instance().monotonicNanos());
        for (int i = 0; i < 20; ++i) {
          mic->deliver({std::vector<int16_t>(4800, static_cast<int16_t>(i * 100)), deliveredAt + i * 100'000'000ull});
        }
      });
  ASSERT_TRUE(o.has_value()) << description(o) << io_.outText();
  EXPECT_NE(io_.outText().find("\nnarration: 96000 samples from Desk Microphone\n"), std::string::npos)
      << io_.outText();
  std::ifstream in(dir_ / "take.json");
  const auto manifest = nlohmann::json::parse(in);
  EXPECT_EQ(manifest["narration"], "narration.m4a");
  EXPECT_EQ(manifest["narration_device"], "Desk Microphone");
  const double expectedMs =
      static_cast<double>(static_cast<int64_t>(deliveredAt - manifest["t0_host_ns"].get<uint64_t>())) / 1e6;
  EXPECT_DOUBLE_EQ(manifest["narration_start_ms"].get<double>(), expectedMs);
}

// A microphone that never delivers: its device, but no narration file and no start.
TEST_F(CaptureRun, SilentMicrophoneLeavesOnlyTheDevice) {
  platform::audio::ScriptedMicrophoneScript script;
  script.devices = {{"mic-1", "Desk Microphone"}};
  script.defaultUID = "mic-1";
  sim_.microphone = std::make_shared<platform::audio::ScriptedMicrophone>(script);
  const Outcome o =
      run({"--synthetic", "64x64", "--no-pointer", "--narration", "--seconds", "0.5", "--out", dir_.string()});
  ASSERT_TRUE(o.has_value()) << description(o);
  std::ifstream in(dir_ / "take.json");
  const auto manifest = nlohmann::json::parse(in);
  EXPECT_FALSE(manifest.contains("narration"));
  EXPECT_FALSE(manifest.contains("narration_start_ms"));
  EXPECT_EQ(manifest["narration_device"], "Desk Microphone");
}

// The lines for a person quote a microphone's name and the take's directory as they are: controls
// show escaped and bytes that are not UTF-8 as U+FFFD, each line one line.
TEST_F(CaptureRun, LinesShowNamesFromOutsideEscaped) {
  platform::audio::ScriptedMicrophoneScript script;
  script.devices = {{"mic-1", "Desk\x1b[2J Mic\r\n\xff"}};
  script.defaultUID = "mic-1";
  sim_.microphone = std::make_shared<platform::audio::ScriptedMicrophone>(script);
  const fs::path out = dir_ / "take\x1b]0;pwned\x07";
  const std::string printedOut = dir_.string() + "/take\\x1b]0;pwned\\x07";
  const Outcome o =
      run({"--synthetic", "64x64", "--no-pointer", "--narration", "--seconds", "0.5", "--out", out.string()});
  ASSERT_TRUE(o.has_value()) << description(o);
  const std::string text = io_.outText();
  const std::string lines[] = {" \u2192 " + printedOut + "\n", "samples from Desk\\x1b[2J Mic\\r\\n\ufffd\n",
                               "\nmanifest: " + printedOut + "/take.json\n"};
  for (const std::string& line : lines) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  const auto raw = std::count_if(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\n') || b == 0x7f;
  });
  EXPECT_EQ(raw, 0) << text;
}

// A camera that never delivers: the take goes on, and the camera line names the loss.
TEST_F(CaptureRun, CameraWithoutFrames) {
  platform::camera::SimCameraDevice device{{"sim-camera-1", "Sim Camera", "built-in"}};
  device.delivers = false;
  sim_.cameras->setDevices({device});
  const Outcome o =
      run({"--synthetic", "64x64", "--no-pointer", "--camera", "default", "--seconds", "8", "--out", dir_.string()});
  ASSERT_TRUE(o.has_value()) << description(o);
  EXPECT_NE(io_.outText().find("\ncamera: no frames recorded, lost: camera-no-frames\n"), std::string::npos)
      << io_.outText();
  EXPECT_EQ(io_.errText(), "camera: lost (camera-no-frames)\n");
  std::ifstream in(dir_ / "take.json");
  EXPECT_FALSE(nlohmann::json::parse(in).contains("camera"));
}

TEST(CaptureDeadline, FiniteDurationsTheTimerCanHold) {
  const std::pair<double, bool> cases[] = {
      {1, true}, {0.25, true}, {9.2e9, true}, {9.3e9, false}, {1e300, false}, {INFINITY, false}, {NAN, false},
  };
  for (const auto& [seconds, deadline] : cases) EXPECT_EQ(CaptureCommand::hasDeadline(seconds), deadline) << seconds;
}

}  // namespace
}  // namespace tal::lumetra
