// The helper and the test box as separate processes on loopback. Link: from room_link to room_linked
// (pairing, grant, signalling, ICE-lite, DTLS, SCTP), beside two aiortc peers linking in one Python process.
// Idle: the linked helper's wake-ups per second (context switches of all its threads). Presenting: a window of
// moving bars; the helper's CPU seconds per second of video, split by thread, and its peak resident memory
// (VmHWM), beside ffmpeg grabbing and compressing the same window. Relink: leave and link again with both
// programs running. A window change: from the window's program changing its picture to the box decoding it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/workspace/testing/xvfb_session.h"
#include "tools/main-job/processes.h"

namespace {

using namespace tal::mainjob;
using platform::workspace::testing::XvfbSession;
constexpr int kWait = 30000;

// User + system CPU seconds from a stat file: /proc/PID/stat for all threads, /proc/PID/task/TID/stat for one.
double cpuSeconds(const std::string& dir) {
  std::ifstream f(dir + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), {});
  const auto close = all.rfind(')');  // the name in brackets may itself hold spaces and brackets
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

double cpuSeconds(pid_t pid) {
  return cpuSeconds("/proc/" + std::to_string(pid));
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

struct Task {
  std::string name;  // comm: what the thread called itself, or what it inherited from its creator
  double cpu = 0;
  long switches = 0;
};

std::map<std::string, Task> tasks(pid_t pid) {
  std::map<std::string, Task> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(t.path() / "comm");
    Task task;
    std::getline(comm, task.name);
    task.cpu = cpuSeconds(t.path());
    task.switches =
        statusField(t.path(), "voluntary_ctxt_switches") + statusField(t.path(), "nonvoluntary_ctxt_switches");
    out[t.path().filename()] = task;
  }
  return out;
}

// What each thread name spent between two readings, per second; a thread that started between them counts
// from zero.
std::map<std::string, double> perName(const std::map<std::string, Task>& before,
                                      const std::map<std::string, Task>& after, double seconds,
                                      double (*of)(const Task&)) {
  std::map<std::string, double> out;
  for (const auto& [tid, t] : after) {
    const auto was = before.find(tid);
    out[t.name] += (of(t) - (was == before.end() ? 0 : of(was->second))) / seconds;
  }
  return out;
}

std::string label(const std::map<std::string, double>& byName, int decimals) {
  std::string out;
  for (const auto& [name, value] : byName) {
    char part[64];
    std::snprintf(part, sizeof part, "%s=%.*f", name.c_str(), decimals, value);
    out += (out.empty() ? "" : " ") + std::string(part);
  }
  return out;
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

// Relink: the helper and the box keep running; the helper leaves and links again.
void BM_RelinkToTheTestBox(benchmark::State& state) {
  Road road;
  if (!road.start("") || !road.link()) return state.SkipWithError("no first link");
  for (auto _ : state) {
    road.helper->command(R"({"cmd":"room_leave"})");
    if (!road.helper->waitFor(R"({"reason":"left","type":"room_closed"})", kWait)) {
      return state.SkipWithError("no leave");
    }
    const auto begin = std::chrono::steady_clock::now();
    if (!road.link()) return state.SkipWithError("no relink");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
}
BENCHMARK(BM_RelinkToTheTestBox)->Unit(benchmark::kMillisecond)->Iterations(9)->UseManualTime();

// The same link between two aiortc peers (offer to both ends connected and the data channel open at both),
// with the sections a session has. One Python process serves every iteration, so its start-up is not counted.
// It has no pairing, grant or signalling hop to make: its time is the WebRTC part alone (our engine's own,
// beside aiortc's, is in bench/protocol-rtc-engine).
void BM_AiortcLinksToItself(benchmark::State& state) {
  TempDir dir;
  auto child = Child::spawn("/usr/bin/python3", {TAL_AIORTC_LINK}, {}, dir.path() + "/aiortc.err");
  if (!child) return state.SkipWithError("cannot start /usr/bin/python3");
  LineSource aiortc(std::move(child));
  if (!aiortc.waitFor("ready", kWait))
    return state.SkipWithError("aiortc did not start (is python3-aiortc installed?)");
  for (auto _ : state) {
    aiortc.child().write("go");
    const auto line = aiortc.waitFor("", kWait).value_or("failed no answer");
    if (line.rfind("linked ", 0) != 0) {
      state.SkipWithError(("aiortc did not link: " + line).c_str());
      break;
    }
    state.SetIterationTime(std::stod(line.substr(7)));
  }
  aiortc.child().closeInput();
  aiortc.child().waitExit(kWait);
}
BENCHMARK(BM_AiortcLinksToItself)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

void BM_IdleLinkWakeups(benchmark::State& state) {
  Road road;
  if (!road.start("") || !road.link()) return state.SkipWithError("no link");
  const pid_t pid = road.helper->child().pid();
  for (auto _ : state) {
    const long before = switches(pid);
    const auto threads = tasks(pid);
    const double cpu = cpuSeconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    state.counters["wakeups_per_s"] = static_cast<double>(switches(pid) - before) / 3.0;
    state.counters["cpu_percent"] = (cpuSeconds(pid) - cpu) / 3.0 * 100.0;
    // Who wakes: each thread name's share.
    state.SetLabel(
        label(perName(threads, tasks(pid), 3.0, [](const Task& t) { return static_cast<double>(t.switches); }), 1));
  }
}
BENCHMARK(BM_IdleLinkWakeups)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A private display with a window of moving bars at the top left, the helper linked to the test box and
// presenting that window (picked by a click at its middle).
struct Presenting {
  std::unique_ptr<XvfbSession> x;
  Road road;
  // An error text when a step fails. `screen` as Xvfb takes it; `client` adds options of the test client.
  pid_t client = -1;  // the window's program, which takes commands on its standard input
  std::optional<std::string> start(const std::string& screen, int width, int height, std::vector<std::string> args) {
    std::string why;
    // openbox now and then quits as it starts on a busy machine; a fresh display usually does.
    for (int attempt = 0; attempt < 3 && !x; ++attempt) {
      x = XvfbSession::start(true, &why, screen);
    }
    if (!x) return "no X display: " + why;
    args.insert(args.begin(), {"TalBench", "--bars", "--animate"});
    args.insert(args.end(), {"--geometry", fmt::format("{}x{}+0+0", width, height)});
    client = x->spawnWithInput(TAL_X11_TEST_CLIENT, args);
    if (!x->waitForManagedClient(client)) return "no window";
    if (!road.start(x->display()) || !road.link()) return "no link";
    road.helper->command(R"({"cmd":"room_present","on":true})");
    if (!x->waitForPointerGrab()) return "no picker";
    x->click(width / 2, height / 2);
    if (!road.helper->waitFor(R"("state":"presenting")", kWait)) return "not presenting";
    return std::nullopt;
  }
};

void BM_PresentingAWindow(benchmark::State& state) {
  Presenting presenting;
  if (const auto failed = presenting.start("1280x800x24", 1280, 720, {})) return state.SkipWithError(failed->c_str());
  Road& road = presenting.road;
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

// A 1920x1080 window whose bars move 30 times a second, presented through the whole session: capture,
// H.264 encode, packetising and SRTP, UDP to the box, which decodes. The helper's CPU is split by thread name:
// encode is the encoder's thread and x264's own workers; packetise+protect is the protocol library's session
// thread, which also runs the signalling WebSocket, the data channel, RTCP and any room audio (the box here
// sends none), so it is an upper bound; the rest is everything else, capture and the BGRA to NV12 conversion
// among it (capture_cpu_s_per_s); the label has every thread name's share. Bars are easy content for x264
// and a small bit rate for the packetiser; the per-frame costs on harder units are in-process benchmarks
// (bench/pontiq-media, bench/protocol-rtc-media).
void BM_Presenting1080p30(benchmark::State& state) {
  Presenting presenting;
  // A screen with room for the window and its frame.
  if (const auto failed = presenting.start("2560x1440x24", 1920, 1080, {"--fps", "30"})) {
    return state.SkipWithError(failed->c_str());
  }
  Road& road = presenting.road;
  road.helper->pumpFor(2000);  // past the first keyframes and the encoder's start
  const pid_t pid = road.helper->child().pid();
  const auto decoded = [&road] {
    const auto line = road.box->ask("picture", kWait).value_or("");
    const auto at = line.find("decoded=");
    return at == std::string::npos ? 0L : std::stol(line.substr(at + 8));
  };
  constexpr double kSeconds = 10;
  for (auto _ : state) {
    const auto before = tasks(pid);
    const double total = cpuSeconds(pid);
    const long frames = decoded();
    const size_t boxLines = road.box->lines().size();
    road.helper->pumpFor(static_cast<int>(kSeconds * 1000));
    const auto spent = perName(before, tasks(pid), kSeconds, [](const Task& t) { return t.cpu; });
    const auto of = [&spent](const char* name) {
      const auto it = spent.find(name);
      return it == spent.end() ? 0.0 : it->second;
    };
    const double all = (cpuSeconds(pid) - total) / kSeconds;
    const double encode = of("tal-x264");
    const double protect = of("talpontiq-sessi");
    state.counters["encode_cpu_s_per_s"] = encode;
    state.counters["packetise_protect_cpu_s_per_s"] = protect;
    state.counters["rest_cpu_s_per_s"] = all - encode - protect;
    state.counters["capture_cpu_s_per_s"] = of("tal-capture");
    state.counters["total_cpu_s_per_s"] = all;
    state.counters["box_decoded_fps"] = static_cast<double>(decoded() - frames) / kSeconds;
    long kbytes = 0;  // the box's lines of each second, read while it answered
    for (size_t i = boxLines; i < road.box->lines().size(); ++i) {
      const std::string& line = road.box->lines()[i];
      const auto at = line.find(" kbytes=");
      if (line.rfind("box t=", 0) == 0 && at != std::string::npos) kbytes += std::stol(line.substr(at + 8));
    }
    state.counters["box_kbit_per_s"] = static_cast<double>(kbytes) * 8 / kSeconds;
    state.counters["peak_rss_mb"] = static_cast<double>(statusField("/proc/" + std::to_string(pid), "VmHWM")) / 1024.0;
    state.SetLabel(label(spent, 3));  // every thread name's share, for what makes up the rest
  }
}
BENCHMARK(BM_Presenting1080p30)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The peer of the presenting figures: ffmpeg grabbing the same 1920x1080 window of moving bars on the same
// kind of private display (x11grab, 30 fps) and compressing it with libx264 at the helper's preset and tune,
// its output thrown away. Its CPU seconds per second of video, whole process and by thread name.
void BM_FfmpegX11grabLibx264(benchmark::State& state) {
  Presenting presenting;
  if (const auto failed = presenting.start("2560x1440x24", 1920, 1080, {"--fps", "30"})) {
    return state.SkipWithError(failed->c_str());
  }
  // Only the window is wanted here: the helper goes quiet.
  presenting.road.helper->command(R"({"cmd":"room_present","on":false})");
  constexpr double kSeconds = 10;
  auto ffmpeg = Child::spawn("/usr/bin/ffmpeg",
                             {"-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "30", "-video_size",
                              "1920x1080", "-i", presenting.x->display() + "+0,0", "-t", "15", "-c:v", "libx264",
                              "-preset", "superfast", "-tune", "zerolatency", "-f", "null", "-"},
                             {}, presenting.road.dir.path() + "/ffmpeg.err");
  if (!ffmpeg) return state.SkipWithError("cannot start /usr/bin/ffmpeg");
  LineSource out(std::move(ffmpeg));
  out.pumpFor(2000);  // past its start
  const pid_t pid = out.child().pid();
  for (auto _ : state) {
    const auto before = tasks(pid);
    const double total = cpuSeconds(pid);
    out.pumpFor(static_cast<int>(kSeconds * 1000));
    const auto spent = perName(before, tasks(pid), kSeconds, [](const Task& t) { return t.cpu; });
    state.counters["total_cpu_s_per_s"] = (cpuSeconds(pid) - total) / kSeconds;
    state.SetLabel(label(spent, 3));
  }
  out.child().waitExit(kWait);
}
BENCHMARK(BM_FfmpegX11grabLibx264)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

uint64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A window change to the box's decoded picture, with moving content: the window's program lays a grey block
// over its moving bars (or takes it away), and the box reports the monotonic time of each decoded picture whose
// content changed, with the luma where the block lies; the first one that shows the block (or its absence)
// ends the wait. Each iteration is one change.
void BM_WindowChangeToBoxPicture(benchmark::State& state) {
  Presenting presenting;
  if (const auto failed = presenting.start("2560x1440x24", 1920, 1080, {"--fps", "30"})) {
    return state.SkipWithError(failed->c_str());
  }
  Road& road = presenting.road;
  road.helper->pumpFor(2000);  // past the first keyframes and the encoder's start
  bool marked = false;
  std::vector<double> waits;
  for (auto _ : state) {
    marked = !marked;
    const uint64_t begin = monotonicNanos();
    if (!presenting.x->tell(presenting.client, marked ? "mark on" : "mark off")) {
      return state.SkipWithError("the window's program took no command");
    }
    std::optional<uint64_t> seen;
    while (!seen && monotonicNanos() - begin < 5'000'000'000u) {
      road.helper->pumpFor(2);
      std::istringstream line(road.box->ask("changes " + std::to_string(begin), kWait).value_or(""));
      std::string word;
      line >> word;
      for (std::string change; !seen && line >> change;) {
        uint64_t at = 0;
        int mean = 0, spread = 0;
        if (std::sscanf(change.c_str(), "%lu:%d:%d", &at, &mean, &spread) != 3) continue;
        // The block is grey (luma 126 at video range) and flat; no bar is that grey.
        const bool block = spread <= 8 && mean >= 118 && mean <= 134;
        if (block == marked) seen = at;
      }
    }
    if (!seen) return state.SkipWithError("the box saw no change");
    const double seconds = static_cast<double>(*seen - begin) * 1e-9;
    waits.push_back(seconds);
    state.SetIterationTime(seconds);
    road.helper->pumpFor(300);
  }
  std::sort(waits.begin(), waits.end());
  if (!waits.empty()) {
    state.counters["median_ms"] = waits[waits.size() / 2] * 1000;
    state.counters["max_ms"] = waits.back() * 1000;
  }
}
BENCHMARK(BM_WindowChangeToBoxPicture)->Unit(benchmark::kMillisecond)->Iterations(20)->UseManualTime();

}  // namespace
