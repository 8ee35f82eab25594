// talvane-sidecar: streams the system's audio output as PCM frames and reports audio, display and
// window events to its parent, driven by JSON commands on standard input.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/signals.h"
#include "base/standard_fds.h"
#include "platform/audio/pulse_audio_hal.h"
#include "platform/audio/sim_audio_hal.h"
#include "platform/bundle/bundle_reader.h"
#include "platform/privacy/pulse_consent_service.h"
#include "platform/process/proc_process_info.h"
#include "platform/windows/x11_window_list.h"
#include "platform/workspace/null_workspace.h"
#include "platform/workspace/x11_workspace.h"
#include "sidecar/app/command_line.h"
#include "sidecar/app/display_watch.h"
#include "sidecar/app/sidecar_app.h"

namespace {

void writeAll(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The workspace is asked from the microphone monitor's queue and from window look-ups at once; the
// X11 one holds a single Xlib connection, so calls take turns.
class SerialWorkspace final : public platform::workspace::Workspace {
 public:
  explicit SerialWorkspace(std::unique_ptr<platform::workspace::Workspace> inner) : inner_(std::move(inner)) {}
  std::optional<platform::workspace::RunningApplication> frontmostApplication() override {
    std::lock_guard lock(mu_);
    return inner_->frontmostApplication();
  }
  std::optional<platform::workspace::RunningApplication> runningApplication(int32_t pid) override {
    std::lock_guard lock(mu_);
    return inner_->runningApplication(pid);
  }
  std::vector<platform::workspace::RunningApplication> runningApplications(const std::string& bundleID) override {
    std::lock_guard lock(mu_);
    return inner_->runningApplications(bundleID);
  }
  bool activateFromApplication(int32_t pid, const platform::workspace::RunningApplication& source) override {
    std::lock_guard lock(mu_);
    return inner_->activateFromApplication(pid, source);
  }
  bool activate(int32_t pid) override {
    std::lock_guard lock(mu_);
    return inner_->activate(pid);
  }

 private:
  std::mutex mu_;
  std::unique_ptr<platform::workspace::Workspace> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace sidecar::app;
  // Before anything opens a descriptor or starts a thread, so none of them lands on 0, 1 or 2.
  tal::base::openStandardDescriptors();
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ArgumentsParse parsed = parseArguments(args);
  // Chosen before any signal is blocked: SIGINT and SIGTERM end this mode by their default action.
  if (std::holds_alternative<arguments::WatchDisplay>(parsed)) runDisplayWatch();
  if (const auto* exit = std::get_if<arguments::Exit>(&parsed)) {
    writeAll(2, exit->stderrText);
    return exit->status;
  }
  const auto& run = std::get<arguments::Run>(parsed);

  // Blocked before any thread starts, so every thread inherits the mask and the state queue reads
  // them through the signal watcher.
  std::signal(SIGPIPE, SIG_IGN);
  tal::base::blockSignals({SIGINT, SIGTERM});

  // Everything below lives until the process exits and is never destroyed, so no destructor races
  // the other threads.
  SidecarServices services;
  if (run.conformance) {
    services.hal = new platform::audio::SimAudioHal();
  } else {
    platform::audio::PulseAudioHal::Options options;
    options.applicationName = "talvane-sidecar";
    options.startTimeoutNanos = 2'000'000'000;
    services.hal = new platform::audio::PulseAudioHal(options);
    services.consent = new platform::privacy::PulseConsentService();
    services.processes = new platform::process::ProcProcessInfo();
    services.windows = platform::windows::X11WindowList::open().release();
    std::unique_ptr<platform::workspace::Workspace> workspace = platform::workspace::X11Workspace::open();
    if (!workspace) workspace = std::make_unique<platform::workspace::NullWorkspace>();
    services.workspace = new SerialWorkspace(std::move(workspace));
    services.bundles = new platform::bundle::SystemBundleReader();
  }
  auto* app = new SidecarApp(run.conformance, run.fixturePath, services);
  app->run();
}
