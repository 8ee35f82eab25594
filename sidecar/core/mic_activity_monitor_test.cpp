#include "sidecar/core/mic_activity_monitor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>

#include "platform/audio/sim_audio_hal.h"
#include "platform/process/sim_process_info.h"
#include "platform/workspace/sim_workspace.h"

namespace sidecar::core {

void PrintTo(const SidecarEvent& e, std::ostream* os) {
  *os << e.jsonData();
}

namespace {

namespace pa = platform::audio;
using pa::SimAudioHal;
using Active = SidecarEvent::MicActive;
using Idle = SidecarEvent::MicIdle;
using Changed = SidecarEvent::DeviceChanged;

constexpr int32_t kOwnPid = 500;
constexpr int32_t kHostPid = 400;

struct MonitorRig {
  SimAudioHal hal;
  platform::process::SimProcessInfo processes;
  platform::workspace::SimWorkspace workspace;
  platform::bundle::SimBundleReader bundles;
  AppIdentity identity{processes, workspace, bundles};
  std::mutex mu;
  std::vector<SidecarEvent> events;
  std::vector<std::string> logs;
  pa::ObjectID mic = 0, speakers = 0;
  std::unique_ptr<MicActivityMonitor> monitor;

  MonitorRig() {
    SimAudioHal::Device m;
    m.uid = "BuiltInMicrophoneDevice";
    m.name = "MacBook Pro Microphone";
    m.inputChannels = 1;
    m.outputChannels = 0;
    mic = hal.addDevice(m);
    SimAudioHal::Device s;
    s.uid = "BuiltInSpeakerDevice";
    s.name = "MacBook Pro Speakers";
    s.outputDataSource = pa::fourCharCode("ispk");
    speakers = hal.addDevice(s);
    hal.setDefaultDevice(pa::scope::kInput, mic);
    hal.setDefaultDevice(pa::scope::kOutput, speakers);
    monitor = std::make_unique<MicActivityMonitor>(
        hal, identity,
        [this](const SidecarEvent& e) {
          std::lock_guard lock(mu);
          events.push_back(e);
        },
        [this](std::string_view line) {
          std::lock_guard lock(mu);
          logs.emplace_back(line);
        },
        MicActivityMonitor::Options{kOwnPid, kHostPid, std::nullopt});
  }
  ~MonitorRig() { monitor.reset(); }

  // A process recording from `devices` (when given), with its place in the process table.
  pa::ObjectID recorder(int32_t pid, int32_t parent, std::vector<pa::ObjectID> devices,
                        std::optional<std::string> bundleID = std::nullopt, bool recording = true) {
    processes.add(pid, {parent, "/usr/bin/rec" + std::to_string(pid), "rec" + std::to_string(pid)});
    return hal.addProcess({pid, std::move(bundleID), recording, false, std::move(devices)});
  }
  // Everything the hardware announced so far has been handled; answers the events since last time.
  std::vector<SidecarEvent> take() {
    monitor->queue().sync([] {});
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::vector<int32_t> activePids() {
    std::vector<int32_t> pids;
    for (const auto& e : take()) {
      if (const auto* a = std::get_if<Active>(&e.value())) pids.push_back(a->pid);
    }
    return pids;
  }
};

Changed speakersEvent(std::optional<std::string> dataSource = "ispk") {
  return Changed{DeviceKind::output, "BuiltInSpeakerDevice", "MacBook Pro Speakers", DeviceTransport::builtIn,
                 std::move(dataSource)};
}

TEST(MicActivityMonitor, StartWatchesInputDevicesOnceAndDescribesTheOutput) {
  MonitorRig rig;
  SimAudioHal::Device own;
  own.uid = "com.talvane.desktop.sidecar.agg.1234";
  own.inputChannels = 1;
  rig.hal.addDevice(own);  // the sidecar's own aggregate, by its identifier
  SimAudioHal::Device usb;
  usb.uid = "USBMic";
  usb.inputChannels = 2;
  usb.outputChannels = 0;
  const auto usbMic = rig.hal.addDevice(usb);
  rig.monitor->exclude(usbMic);  // and by exclusion
  rig.monitor->start();
  rig.monitor->start();
  EXPECT_EQ(rig.take(), std::vector<SidecarEvent>{speakersEvent()});
  EXPECT_EQ(rig.logs, std::vector<std::string>{"mic monitor: watching 1 input-capable device(s)"});
  // The microphone, four system listeners, the output route.
  EXPECT_EQ(rig.hal.liveCounts().listeners, 6u);

  rig.hal.setRunningSomewhere(usbMic, true);
  EXPECT_TRUE(rig.take().empty());
  rig.monitor->stop();
  rig.monitor->stop();
  EXPECT_EQ(rig.hal.liveCounts().listeners, 0u);
}

TEST(MicActivityMonitor, RunningNoticesGiveOneActiveAndOneIdle) {
  MonitorRig rig;
  rig.monitor->start();
  rig.take();
  rig.processes.add(600, {1, "/Applications/zoom.us.app/Contents/MacOS/zoom.us", "zoom.us"});
  rig.hal.addProcess({600, "us.zoom.xos", true, false, {rig.mic}});
  rig.hal.setRunningSomewhere(rig.mic, true);
  rig.hal.notify(rig.mic, {pa::selector::kIsRunningSomewhere});  // a repeated notice
  const SidecarEvent zoom =
      Active{600, "zoom.us", "BuiltInMicrophoneDevice", "MacBook Pro Microphone", "us.zoom.xos", false, false};
  EXPECT_EQ(rig.take(), std::vector<SidecarEvent>{zoom});
  rig.hal.setRunningSomewhere(rig.mic, false);
  rig.hal.notify(rig.mic, {pa::selector::kIsRunningSomewhere});
  EXPECT_EQ(rig.take(), std::vector<SidecarEvent>{Idle{"BuiltInMicrophoneDevice"}});
}

TEST(MicActivityMonitor, TheMeetingApplicationIsNamedAndTheHostsFamilyIsSelf) {
  struct Case {
    const char* name;
    std::vector<int32_t> recording;  // in process-list order
    int32_t pid;
    bool isSelf;
  };
  // 401 is the host's child, 416 sixteen generations below it, 417 seventeen.
  const Case cases[] = {
      {"meeting app beside the host", {kHostPid, 600}, 600, false},
      {"only the host", {kHostPid}, kHostPid, true},
      {"sixteen generations down", {416}, 416, true},
      {"seventeen generations down", {417}, 417, false},
      {"the sidecar itself", {kOwnPid}, kOwnPid, true},
      {"nobody", {}, -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorRig rig;
    rig.processes.add(kHostPid, {1, "/usr/bin/host", "host"});
    for (int32_t pid = 401; pid <= 417; ++pid) rig.processes.add(pid, {pid - 1, "/usr/bin/sub", "sub"});
    for (const int32_t pid : c.recording) {
      rig.hal.addProcess({pid, std::nullopt, true, false, {rig.mic}});
      if (pid == 600) rig.processes.add(600, {1, "/opt/meet/bin/meet", "meet"});
    }
    rig.monitor->start();
    rig.take();
    rig.hal.setRunningSomewhere(rig.mic, true);
    const auto events = rig.take();
    ASSERT_EQ(events.size(), 1u);
    const auto& a = std::get<Active>(events[0].value());
    EXPECT_EQ(a.pid, c.pid == -1 ? 0 : c.pid);
    EXPECT_EQ(a.isSelf, c.isSelf);
    if (c.pid == -1) {
      EXPECT_EQ(a.app, "unknown");
    }
    if (c.pid == 600) {
      EXPECT_EQ(a.app, "meet");
    }
  }
}

TEST(MicActivityMonitor, AHandOverReplacesThePriorUserAndAJoinDoesNot) {
  MonitorRig rig;
  // B is listed before A, so once B records it is the one reported.
  const auto b = rig.recorder(700, 1, {rig.mic}, std::nullopt, false);
  const auto a = rig.recorder(600, 1, {rig.mic});
  rig.monitor->start();
  rig.take();
  rig.hal.setRunningSomewhere(rig.mic, true);
  auto events = rig.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Active>(events[0].value()).pid, 600);
  EXPECT_FALSE(std::get<Active>(events[0].value()).replacesPrior);

  rig.hal.setProcessRunning(b, true, false);  // B joins while A keeps recording
  events = rig.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Active>(events[0].value()).pid, 700);
  EXPECT_FALSE(std::get<Active>(events[0].value()).replacesPrior);

  rig.hal.setProcessRunning(b, false, false);
  rig.hal.setProcessRunning(a, false, false);
  rig.hal.setProcessRunning(a, true, false);  // A is back after B left: a hand-over
  events = rig.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<Active>(events[0].value()).pid, 600);
  EXPECT_TRUE(std::get<Active>(events[0].value()).replacesPrior);
  rig.hal.setProcessRunning(a, true, false);  // the same user again: nothing
  EXPECT_TRUE(rig.take().empty());
}

TEST(MicActivityMonitor, DevicesComingAndGoing) {
  MonitorRig rig;
  rig.recorder(600, 1, {rig.mic});
  rig.monitor->start();
  rig.take();

  // Plugged in while in use: announced; an output-only device is not watched.
  SimAudioHal::Device usb;
  usb.uid = "USBMic";
  usb.name = "USB Mic";
  usb.inputChannels = 1;
  usb.outputChannels = 0;
  usb.runningSomewhere = true;
  const auto usbMic = rig.hal.addDevice(usb);
  SimAudioHal::Device hdmi;
  hdmi.uid = "HDMI";
  rig.hal.addDevice(hdmi);
  EXPECT_EQ(rig.activePids(), std::vector<int32_t>{600});

  // Unplugged while in use: idle, with no device to name.
  rig.hal.removeDevice(usbMic);
  EXPECT_EQ(rig.take(), std::vector<SidecarEvent>{Idle{std::nullopt}});

  // Excluded while running: forgotten without an event.
  rig.hal.setRunningSomewhere(rig.mic, true);
  EXPECT_EQ(rig.activePids(), std::vector<int32_t>{600});
  rig.monitor->exclude(rig.mic);
  rig.hal.setRunningSomewhere(rig.mic, false);
  EXPECT_TRUE(rig.take().empty());
}

TEST(MicActivityMonitor, DefaultDeviceAndRouteChanges) {
  MonitorRig rig;
  SimAudioHal::Device h;
  h.uid = "USBHeadset";
  h.name = "USB Headset";
  h.transport = pa::transport::kUSB;
  const auto headset = rig.hal.addDevice(h);
  rig.monitor->start();
  rig.take();

  rig.hal.setDefaultDevice(pa::scope::kOutput, rig.speakers);  // the same device: nothing
  EXPECT_TRUE(rig.take().empty());

  // Headphones plugged into the default output.
  const uint32_t hdpn = pa::fourCharCode("hdpn");
  rig.hal.setProperty(rig.speakers, {pa::selector::kDataSource, pa::scope::kOutput, 0},
                      std::vector<std::byte>(reinterpret_cast<const std::byte*>(&hdpn),
                                             reinterpret_cast<const std::byte*>(&hdpn) + 4));
  EXPECT_EQ(rig.take(), std::vector<SidecarEvent>{speakersEvent("hdpn")});

  rig.hal.setDefaultDevice(pa::scope::kOutput, headset);
  const SidecarEvent toHeadset =
      Changed{DeviceKind::output, "USBHeadset", "USB Headset", DeviceTransport::usb, std::nullopt};
  EXPECT_EQ(rig.take(), std::vector<SidecarEvent>{toHeadset});
  // The old default's route is no longer followed.
  rig.hal.setProperty(rig.speakers, {pa::selector::kDataSource, pa::scope::kOutput, 0},
                      std::vector<std::byte>(4, std::byte{'a'}));
  EXPECT_TRUE(rig.take().empty());

  rig.hal.setDefaultDevice(pa::scope::kInput, 0);
  Changed input;
  input.kind = DeviceKind::input;
  EXPECT_EQ(rig.take(), std::vector<SidecarEvent>{input});
}

TEST(MicActivityMonitor, StopThenStartAnnouncesNothingAlreadyRunning) {
  MonitorRig rig;
  rig.recorder(600, 1, {rig.mic});
  rig.hal.setRunningSomewhere(rig.mic, true);
  rig.monitor->start();
  EXPECT_EQ(rig.take(), std::vector<SidecarEvent>{speakersEvent()});
  const auto listeners = rig.hal.liveCounts().listeners;
  rig.monitor->stop();
  EXPECT_EQ(rig.hal.liveCounts().listeners, 0u);
  EXPECT_TRUE(rig.take().empty());  // no idle on stop
  rig.monitor->start();
  EXPECT_EQ(rig.take(), std::vector<SidecarEvent>{speakersEvent()});
  EXPECT_EQ(rig.hal.liveCounts().listeners, listeners);
  // Still followed: its stop is reported.
  rig.hal.setRunningSomewhere(rig.mic, false);
  EXPECT_EQ(rig.take(), std::vector<SidecarEvent>{Idle{"BuiltInMicrophoneDevice"}});
}

TEST(MicActivityMonitor, TheApplicationIsNamedFromTheDesktopTheBundleOrTheProcess) {
  struct Case {
    const char* name;
    std::function<void(MonitorRig&)> arrange;
    std::optional<std::string> processBundleID;
    std::string app;
    std::optional<std::string> bundleID;
  };
  const Case cases[] = {
      {"a running application",
       [](MonitorRig& r) { r.workspace.applications = {{600, "com.example.meet", "Meet", false}}; }, std::nullopt,
       "Meet", "com.example.meet"},
      {"the outermost bundle",
       [](MonitorRig& r) {
         r.processes.add(600, {1, "/Apps/Meet.app/Contents/Helpers/Rec.app/Contents/MacOS/rec", "rec"});
         r.bundles.bundles["/Apps/Meet.app"] = {"com.example.meet", std::map<std::string, std::string>{
                                                                         {"CFBundleName", "Meet Tool"}}};
       },
       std::nullopt, "Meet Tool", "com.example.meet"},
      {"a helper's owner running",
       [](MonitorRig& r) { r.workspace.applications = {{1, "com.example.meet", "Meet", false}}; },
       "com.example.meet.helper", "Meet", "com.example.meet"},
      {"the executable", [](MonitorRig&) {}, "com.example.meet.helper", "rec600", "com.example.meet"},
      {"the short name", [](MonitorRig& r) { r.processes.add(600, {1, "", "short"}); }, "org.example.tool", "short",
       "org.example.tool"},
      {"the process's bundle identifier", [](MonitorRig& r) { r.processes.add(600, {1, "", ""}); },
       "org.example.tool", "org.example.tool", "org.example.tool"},
      {"nothing at all", [](MonitorRig& r) { r.processes.add(600, {1, "", ""}); }, std::nullopt, "unknown",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorRig rig;
    rig.recorder(600, 1, {rig.mic}, c.processBundleID);
    c.arrange(rig);
    rig.monitor->start();
    rig.take();
    rig.hal.setRunningSomewhere(rig.mic, true);
    const auto events = rig.take();
    ASSERT_EQ(events.size(), 1u);
    const auto& a = std::get<Active>(events[0].value());
    EXPECT_EQ(a.app, c.app);
    EXPECT_EQ(a.bundleID, c.bundleID);
  }
}

}  // namespace
}  // namespace sidecar::core
