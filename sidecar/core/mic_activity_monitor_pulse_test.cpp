// The microphone monitor on a private PulseAudio daemon: real recorders are reported with the
// application the rules name, the host's own family as self, and the sidecar's own capture never.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/audio/pulse_audio_hal.h"
#include "platform/audio/testing/audio_checks.h"
#include "platform/audio/testing/pulse_daemon.h"
#include "platform/process/proc_process_info.h"
#include "platform/workspace/null_workspace.h"
#include "sidecar/core/capture_engine.h"
#include "sidecar/core/mic_activity_monitor.h"
#include "sidecar/core/testing/frame_sink.h"

namespace sidecar::core {
namespace {

namespace pa = platform::audio;
using pa::testing::eventually;
using pa::testing::PulseDaemon;
using Active = SidecarEvent::MicActive;
using Idle = SidecarEvent::MicIdle;
using Changed = SidecarEvent::DeviceChanged;

class Events {
 public:
  void add(const SidecarEvent& e) {
    std::lock_guard lock(mu_);
    all_.push_back(e);
  }
  // The first event of kind T after `from` that satisfies `pred`, waiting up to 10 s.
  template <typename T, typename Pred>
  std::optional<T> waitFor(size_t from, Pred pred) {
    std::optional<T> found;
    eventually([&] {
      std::lock_guard lock(mu_);
      for (size_t i = from; i < all_.size(); ++i) {
        if (const auto* v = std::get_if<T>(&all_[i].value()); v && pred(*v)) {
          found = *v;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t size() {
    std::lock_guard lock(mu_);
    return all_.size();
  }
  template <typename T>
  size_t count(size_t from) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t i = from; i < all_.size(); ++i) n += std::holds_alternative<T>(all_[i].value());
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<SidecarEvent> all_;
};

TEST(MicActivityMonitorPulse, RecordersOnTheServerAreReportedByTheRules) {
  if (!PulseDaemon::available() && std::getenv("CI") == nullptr) GTEST_SKIP() << "pulseaudio is not installed";
  std::string why;
  auto daemon = PulseDaemon::start(&why);
  ASSERT_TRUE(daemon) << "the PulseAudio daemon did not start: " << why;
  pa::PulseAudioHal::Options halOptions;
  halOptions.server = daemon->server();
  pa::PulseAudioHal hal(halOptions);
  ASSERT_TRUE(hal.connected());

  // The host: a shell that starts a recorder of its own once told to.
  const std::string go = daemon->directory() + "/go";
  const pid_t host = daemon->spawn(
      {"sh", "-c", "while [ ! -e '" + go + "' ]; do sleep 0.05; done; parec -d " + PulseDaemon::kMicrophone + "; true"});
  ASSERT_GT(host, 0);

  platform::process::ProcProcessInfo processes;
  platform::workspace::NullWorkspace workspace;  // no windows
  platform::bundle::SystemBundleReader bundles;  // no bundles
  AppIdentity identity(processes, workspace, bundles);
  Events events;
  std::mutex logMu;
  std::vector<std::string> logs;
  MicActivityMonitor monitor(
      hal, identity, [&](const SidecarEvent& e) { events.add(e); },
      [&](std::string_view line) {
        std::lock_guard lock(logMu);
        logs.emplace_back(line);
      },
      MicActivityMonitor::Options{static_cast<int32_t>(getpid()), host, std::nullopt});
  monitor.start();
  ASSERT_TRUE(events.waitFor<Changed>(0, [](const Changed& c) {
    return c.kind == DeviceKind::output && c.deviceID == PulseDaemon::kOutputSink;
  }));
  {
    std::lock_guard lock(logMu);
    EXPECT_EQ(logs, std::vector<std::string>{"mic monitor: watching 1 input-capable device(s)"});
  }

  // The sidecar's own capture of the output mix.
  {
    testing::FrameSink sink;
    FrameWriter writer(sink.fd());
    CaptureEngine engine(hal, writer, false, [](std::string_view) {});
    const auto started = engine.start({});
    ASSERT_TRUE(started) << started.error().message;
    monitor.exclude(*engine.aggregateDeviceID());
    EXPECT_TRUE(eventually([&] { return engine.ioCallbackCount() >= 100; }));  // a second of capture
    engine.stop();
    monitor.queue().sync([] {});
    EXPECT_EQ(events.count<Active>(0), 0u);
  }

  // A recorder of no window and no bundle: named by its executable, which parec links to.
  size_t mark = events.size();
  const pid_t recorder = daemon->spawn({"parec", "-d", PulseDaemon::kMicrophone});
  auto active = events.waitFor<Active>(mark, [](const Active&) { return true; });
  ASSERT_TRUE(active);
  EXPECT_EQ(active->pid, recorder);
  EXPECT_EQ(active->app, "pacat");
  EXPECT_EQ(active->deviceID, PulseDaemon::kMicrophone);
  EXPECT_EQ(active->deviceName, "Test_Microphone");
  EXPECT_EQ(active->bundleID, std::nullopt);
  EXPECT_FALSE(active->isSelf);
  mark = events.size();
  daemon->stop(recorder);
  auto idle = events.waitFor<Idle>(mark, [](const Idle&) { return true; });
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->deviceID, PulseDaemon::kMicrophone);

  // The host's own recorder, one generation below it.
  mark = events.size();
  std::ofstream(go).put('1');
  active = events.waitFor<Active>(mark, [](const Active&) { return true; });
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->isSelf);
  EXPECT_NE(active->pid, host);
  EXPECT_EQ(identity.parentPID(active->pid), host);
  mark = events.size();
  ::kill(active->pid, SIGTERM);
  EXPECT_TRUE(events.waitFor<Idle>(mark, [](const Idle&) { return true; }));
  daemon->stop(host);

  // A new default output.
  mark = events.size();
  ASSERT_TRUE(daemon->run({"pactl", "load-module", "module-null-sink", "sink_name=tal_other",
                           "sink_properties=device.description=Other_Output"}));
  ASSERT_TRUE(daemon->run({"pactl", "set-default-sink", "tal_other"}));
  const auto changed = events.waitFor<Changed>(mark, [](const Changed& c) { return c.kind == DeviceKind::output; });
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->deviceID, "tal_other");
  EXPECT_EQ(changed->deviceName, "Other_Output");

  // The microphone goes away while it records.
  const pid_t another = daemon->spawn({"parec", "-d", PulseDaemon::kMicrophone});
  ASSERT_TRUE(events.waitFor<Active>(mark, [&](const Active& a) { return a.pid == another; }));
  std::string module;
  {
    std::istringstream lines(daemon->run({"pactl", "list", "short", "modules"}).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("module-remap-source") != std::string::npos) module = line.substr(0, line.find('\t'));
    }
  }
  ASSERT_FALSE(module.empty());
  mark = events.size();
  ASSERT_TRUE(daemon->run({"pactl", "unload-module", module}));
  idle = events.waitFor<Idle>(mark, [](const Idle&) { return true; });
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->deviceID, std::nullopt);
  daemon->stop(another);
  monitor.stop();
}

}  // namespace
}  // namespace sidecar::core
