// The helper and the test box as separate processes on loopback. Link: from room_link to room_linked
// (pairing, grant, signalling, ICE-lite, DTLS, SCTP). Idle: the linked helper's wake-ups per second (context
// switches of all its threads). Presenting: a 1280x720 window of moving bars; the helper's CPU seconds per
// second of video and its peak resident memory (VmHWM).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/workspace/testing/xvfb_session.h"
#include "tools/main-job/processes.h"

namespace {

using namespace tal::mainjob;
using platform::workspace::testing::XvfbSession;
constexpr int kWait = 30000;

// User + system CPU seconds of a process, all threads.
double cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(all.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status (the number in front of its unit), summed over the tasks when asked.
long statusField(const std::string& dir, const std::string& name) {
  std::ifstream f(dir + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

long switches(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    n += statusField(t.path(), "voluntary_ctxt_switches") + statusField(t.path(), "nonvoluntary_ctxt_switches");
  }
  return n;
}

struct Road {
  TempDir dir;
  std::unique_ptr<BoxProcess> box;
  std::unique_ptr<HelperProcess> helper;
  bool start(const std::string& display) {
    auto b = Child::spawn(TAL_TEST_BOX, {"--http", "--no-tone"}, {}, dir.path() + "/box.err");
    if (!b) return false;
    box = std::make_unique<BoxProcess>(std::move(b), nullptr);
    if (!box->started(kWait)) return false;
    std::vector<std::string> env{"HOME=" + dir.path()};
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    auto h = Child::spawn(TAL_HELPER, {}, env, dir.path() + "/helper.err");
    if (!h) return false;
    helper = std::make_unique<HelperProcess>(std::move(h), nullptr);
    return helper->waitFor(R"("type":"room_hello")", kWait).has_value();
  }
  bool link() {
    helper->command(linkCommand(box->address(), box->code()));
    return helper->waitFor(R"("type":"room_linked")", kWait).has_value();
  }
  ~Road() {
    if (helper) {
      helper->child().closeInput();
      helper->child().waitExit(kWait);
    }
    if (box) {
      box->child().write("quit");
      box->child().waitExit(kWait);
    }
  }
};

void BM_LinkToTheTestBox(benchmark::State& state) {
  for (auto _ : state) {
    Road road;
    if (!road.start("")) return state.SkipWithError("the programs did not start");
    const auto begin = std::chrono::steady_clock::now();
    if (!road.link()) return state.SkipWithError("no link");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
}
BENCHMARK(BM_LinkToTheTestBox)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_IdleLinkWakeups(benchmark::State& state) {
  Road road;
  if (!road.start("") || !road.link()) return state.SkipWithError("no link");
  const pid_t pid = road.helper->child().pid();
  for (auto _ : state) {
    const long before = switches(pid);
    const double cpu = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["wakeups_per_s"] = static_cast<double>(switches(pid) - before) / 3.0;
    state.counters["cpu_percent"] = (cpuSeconds(pid) - cpu) / 3.0 * 100.0;
  }
}
BENCHMARK(BM_IdleLinkWakeups)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_PresentingAWindow(benchmark::State& state) {
  std::string why;
  // openbox now and then quits as it starts on a busy machine; a fresh display usually does.
  std::unique_ptr<XvfbSession> x;
  for (int attempt = 0; attempt < 3 && !x; ++attempt) x = XvfbSession::start(true, &why);
  if (!x) return state.SkipWithError(("no X display: " + why).c_str());
  const pid_t window = x->spawn(TAL_X11_TEST_CLIENT, {"TalBench", "--bars", "--animate", "--geometry", "1280x720+0+0"});
  if (!x->waitForManagedClient(window)) return state.SkipWithError("no window");
  Road road;
  if (!road.start(x->display()) || !road.link()) return state.SkipWithError("no link");
  road.helper->command(R"({"cmd":"room_present","on":true})");
  if (!x->waitForPointerGrab()) return state.SkipWithError("no picker");
  x->click(640, 360);
  if (!road.helper->waitFor(R"("state":"presenting")", kWait)) return state.SkipWithError("not presenting");
  const pid_t pid = road.helper->child().pid();
  for (auto _ : state) {
    const double cpu = cpuSeconds(pid);
    road.helper->pumpFor(5000);
    state.counters["cpu_s_per_video_s"] = (cpuSeconds(pid) - cpu) / 5.0;
    state.counters["peak_rss_mb"] = static_cast<double>(statusField("/proc/" + std::to_string(pid), "VmHWM")) / 1024.0;
  }
  const auto picture = road.box->ask("picture", kWait).value_or("");
  state.SetLabel(picture);
}
BENCHMARK(BM_PresentingAWindow)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
