#include "lumetra/permission_commands.h"

#include "lumetra/desktop.h"

#include <memory>

#include "platform/audio/pulse_audio_hal.h"
#include "platform/audio/pulse_microphone.h"
#include "platform/keyboard/x11_keyboard.h"
#include "platform/privacy/permission_probe.h"
#include "screen/capture/screen_permission.h"
#include "screen/focus/app_focus.h"
#include "screen/input/permission_report.h"
#include "screen/narration/narration_recorder.h"

// Last: Xlib names a type Status, which nothing below means.
#undef Status

namespace tal::lumetra {

using screen::ScreenPermission;

namespace {

void printStates(Io& io, const ScreenPermission::Report& report, std::string_view label) {
  std::string text;
  text += std::string(label) + ": screen recording (CGPreflightScreenCaptureAccess) = " +
          std::string(rawValue(report.screenRecording)) + "\n";
  text += std::string(label) + ": accessibility    (AXIsProcessTrusted)             = " +
          std::string(rawValue(report.accessibility)) + "\n";
  io.out(text);
}

std::string returned(bool value) { return std::string("  returned ") + (value ? "true" : "false"); }

Outcome runJson(Io& io, platform::privacy::PermissionProbe& probe, platform::audio::Microphone& microphone,
               const std::set<std::string>& requested) {
  ScreenPermission permission(probe);
  const auto before = permission.report();
  if (before.screenRecording != ScreenPermission::State::granted && requested.contains("screen_recording")) {
    (void)permission.requestScreenRecording();
  }
  if (before.accessibility != ScreenPermission::State::granted && requested.contains("accessibility")) {
    (void)permission.requestAccessibility();
  }
  const auto after = permission.report();
  if (requested.contains("microphone")) (void)screen::NarrationRecorder::requestAccess(microphone);
  const screen::FocusObject object = {
      {"screenRecording", std::string(rawValue(after.screenRecording))},
      {"accessibility", std::string(rawValue(after.accessibility))},
      {"microphone", screen::NarrationRecorder::authorization(microphone)},
  };
  io.out(screen::AppFocus::json(object) + "\n");
  return {};
}

Outcome runText(Io& io, platform::privacy::PermissionProbe& probe, platform::audio::Microphone& microphone,
               const std::set<std::string>& requested) {
  ScreenPermission permission(probe);
  printStates(io, permission.report(), "tcc preflight");
  io.out(
      "note: TCC attributes an unbundled CLI to its RESPONSIBLE process \u2014 the terminal, or the host app\n"
      "that spawned this shell (unless a launcher disclaimed responsibility) \u2014 not to lumetra.\n"
      "These states are that process's grants.\n");
  if (requested.empty()) return {};
  const auto now = permission.report();
  if (now.screenRecording != ScreenPermission::State::granted && requested.contains("screen_recording")) {
    io.out("requesting Screen Recording (CGRequestScreenCaptureAccess) \u2014 watch for the system prompt\u2026\n");
    const bool r = permission.requestScreenRecording();
    io.out(returned(r) + "; a grant usually needs the host app relaunched\n");
  }
  if (now.accessibility != ScreenPermission::State::granted && requested.contains("accessibility")) {
    io.out("requesting Accessibility (AXIsProcessTrustedWithOptions prompt) \u2014 watch for the system prompt\u2026\n");
    const bool r = permission.requestAccessibility();
    io.out(returned(r) + "\n");
  }
  if (requested.contains("microphone")) {
    io.out("requesting Microphone (AVCaptureDevice.requestAccess) \u2014 watch for the system prompt\u2026\n");
    const bool r = screen::NarrationRecorder::requestAccess(microphone);
    io.out(returned(r) + "\n");
  }
  printStates(io, permission.report(), "tcc preflight now");
  return {};
}

// The camera layer's answer, by its name.
class CameraAuthorization final : public screen::CameraAuthorizationReader {
 public:
  explicit CameraAuthorization(platform::camera::CameraSystem* cameras) : cameras_(cameras) {}
  std::string authorization() override {
    return cameras_ != nullptr ? std::string(platform::camera::rawValue(cameras_->authorization())) : "not-determined";
  }

 private:
  platform::camera::CameraSystem* cameras_;
};

// The sound server's microphone, connected to only when first asked: the text form without a
// request never needs it.
class LazyPulseMicrophone final : public platform::audio::Microphone {
 public:
  platform::audio::MicrophoneAuthorization authorizationStatus() const override { return mic().authorizationStatus(); }
  void requestAccess(std::function<void(bool)> done) override { mic().requestAccess(std::move(done)); }
  std::vector<platform::audio::MicrophoneDevice> devices() override { return mic().devices(); }
  std::optional<platform::audio::MicrophoneDevice> deviceWithUniqueID(const std::string& uid) override {
    return mic().deviceWithUniqueID(uid);
  }
  std::optional<platform::audio::MicrophoneDevice> defaultDevice() override { return mic().defaultDevice(); }
  std::expected<std::unique_ptr<platform::audio::MicrophoneSession>, std::string> makeSession(
      const platform::audio::MicrophoneDevice& device) override {
    return mic().makeSession(device);
  }

 private:
  platform::audio::Microphone& mic() const {
    if (!mic_) {
      // Only the permission answer is asked for, which needs no device list: nothing waits for one.
      platform::audio::PulseAudioHal::Options options;
      options.startTimeoutNanos = 0;
      hal_ = std::make_unique<platform::audio::PulseAudioHal>(options);
      mic_ = std::make_unique<platform::audio::PulseMicrophone>(*hal_);
    }
    return *mic_;
  }
  mutable std::unique_ptr<platform::audio::PulseAudioHal> hal_;
  mutable std::unique_ptr<platform::audio::PulseMicrophone> mic_;
};

}  // namespace

const std::set<std::string>& PermissionCommand::grants() {
  static const std::set<std::string> g = {"screen_recording", "accessibility", "microphone"};
  return g;
}

std::expected<std::set<std::string>, UsageError> PermissionCommand::requested(Arguments args,
                                                                               const std::set<std::string>& bare) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--request") continue;
    if (i + 1 < args.size() && !args[i + 1].starts_with("--")) {
      const std::string& word = args[i + 1];
      if (!grants().contains(word)) return std::unexpected(UsageError{"--request: unknown grant '" + word + "'"});
      return std::set<std::string>{word};
    }
    return bare;
  }
  return std::set<std::string>{};
}

Outcome PermissionCommand::run(Arguments rest, Io& io, platform::privacy::PermissionProbe& probe,
                               platform::audio::Microphone& microphone) {
  bool json = false;
  for (const auto& a : rest) json = json || a == "--json";
  const auto requests = requested(rest, json ? grants() : std::set<std::string>{"screen_recording", "accessibility"});
  if (!requests) return usageError(requests.error().message);
  return json ? runJson(io, probe, microphone, *requests) : runText(io, probe, microphone, *requests);
}

Outcome PermissionsCommand::run(Arguments rest, Io& io, platform::keyboard::InputMonitoringAccess& inputMonitoring,
                                screen::CameraAuthorizationReader& camera) {
  bool reportInput = false, reportCamera = false, request = false;
  for (const auto& a : rest) {
    if (a == "--input-monitoring") {
      reportInput = true;
    } else if (a == "--camera") {
      reportCamera = true;
    } else if (a == "--request-input-monitoring") {
      request = true;
    } else if (a == "--json") {
      // JSON in any case.
    } else if (a == "--request") {
      return usageError("permissions only reads; asking is `permission --request <grant>`, from a click");
    } else {
      return usageError("permissions: unknown argument '" + a + "'");
    }
  }
  const auto report =
      screen::PermissionProbe::report(reportInput, reportCamera, request, camera, inputMonitoring);
  io.out(report.compact() + "\n");
  return {};
}

Outcome PermissionCommand::runLive(Arguments rest, Services& services) {
  // Screen Recording and Accessibility are the desktop's answers (the X display opens; the
  // accessibility registry trusts this process); neither has a prompt, so a request reads again.
  // The microphone's answer is the sound server layer's; Linux asks no consent for it.
  LazyPulseMicrophone microphone;
  return run(rest, services.io, services.desktop->permissions(), microphone);
}

Outcome PermissionsCommand::runLive(Arguments rest, Services& services) {
  platform::keyboard::X11InputMonitoringAccess inputMonitoring;
  CameraAuthorization camera(services.desktop->cameras());
  return run(rest, services.io, inputMonitoring, camera);
}

}  // namespace tal::lumetra
