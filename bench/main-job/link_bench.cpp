// The helper and the test box as separate processes on loopback. Link: from room_link to room_linked
// (pairing, grant, signalling, ICE-lite, DTLS, SCTP), beside two aiortc peers linking in one Python process.
// Idle: the linked helper's wake-ups per second (context switches of all its threads). Presenting: a window of
// moving bars; the helper's CPU seconds per second of video, split by thread, and its peak resident memory
// (VmHWM), beside ffmpeg grabbing and compressing the same window. Relink: leave and link again with both
// programs running. A window change: from the window's program changing its picture to the box decoding it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "bench/main-job/presenting.h"
#include "platform/video/x264_compression.h"
#include "pontiq/media/screen/h264_encoder.h"

namespace {

using namespace tal::mainjob;
using namespace tal::mainjob::bench;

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

void BM_PresentingAWindow(benchmark::State& state) {
  Presenting presenting;
  if (const auto failed = presenting.start("1280x800x24", 1280, 720, {})) return state.SkipWithError(failed->c_str());
  Road& road = presenting.road;
  const pid_t pid = road.helper->child().pid();
  for (auto _ : state) {
    const double cpu = cpuSeconds(pid);
    road.helper->pumpFor(5000);
    state.counters["cpu_s_per_video_s"] = (cpuSeconds(pid) - cpu) / 5.0;
    state.counters["peak_rss_mb"] = static_cast<double>(statusField(pid, "VmHWM")) / 1024.0;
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
    state.counters["peak_rss_mb"] = static_cast<double>(statusField(pid, "VmHWM")) / 1024.0;
    state.SetLabel(label(spent, 3));  // every thread name's share, for what makes up the rest
  }
}
BENCHMARK(BM_Presenting1080p30)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The helper's x264 settings as ffmpeg's libx264 takes them: the backend's preset, tuning, slice threads and
// own options, and the profile, keyframe interval and rate limits an encoder of the presented screen runs with.
std::vector<std::string> helperX264Arguments() {
  const platform::video::X264CompressionBackend::Options options;
  platform::video::X264CompressionBackend backend(options);
  auto encoder = pontiq::media::H264Encoder::make(
      backend, pontiq::media::H264Encoder::Settings(1920, 1080), [](pontiq::media::EncodedUnit) {},
      [](const std::string&) {});
  const auto session = encoder ? backend.lastSession() : nullptr;
  const auto p = session ? session->encoderParameters() : std::nullopt;
  if (!p) return {};
  std::string params;
  for (const auto& [name, value] : options.params) params += (params.empty() ? "" : ":") + name + "=" + value;
  // The helper hands x264 NV12; left to itself ffmpeg would convert x11grab's BGR0 to 4:4:4 and encode High 4:4:4.
  std::vector<std::string> args{"-pix_fmt", "nv12", "-c:v", "libx264"};
  args.insert(args.end(), {"-preset", options.preset, "-tune", "zerolatency"});
  args.insert(args.end(), {"-threads", std::to_string(options.threads), "-thread_type", "slice"});
  args.insert(args.end(), {"-profile:v", "baseline", "-g", std::to_string(p->i_keyint_max)});
  args.insert(args.end(),
              {"-b:v", std::to_string(p->rc.i_bitrate) + "k", "-maxrate", std::to_string(p->rc.i_vbv_max_bitrate) + "k",
               "-bufsize", std::to_string(p->rc.i_vbv_buffer_size) + "k"});
  if (!params.empty()) args.insert(args.end(), {"-x264-params", params});
  return args;
}

// The peer of the presenting figures: ffmpeg grabbing the same 1920x1080 window of moving bars on the same
// kind of private display (x11grab, 30 fps) and compressing it with libx264 at the helper's x264 settings,
// its output thrown away. Its CPU seconds per second of video, whole process and by thread name.
void BM_FfmpegX11grabLibx264(benchmark::State& state) {
  const auto x264 = helperX264Arguments();
  if (x264.empty()) return state.SkipWithError("no x264 parameters");
  Presenting presenting;
  if (const auto failed = presenting.start("2560x1440x24", 1920, 1080, {"--fps", "30"})) {
    return state.SkipWithError(failed->c_str());
  }
  // Only the window is wanted here: the helper goes quiet.
  presenting.road.helper->command(R"({"cmd":"room_present","on":false})");
  constexpr double kSeconds = 10;
  std::vector<std::string> args{"-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "30"};
  args.insert(args.end(), {"-video_size", "1920x1080", "-i", presenting.x->display() + "+0,0", "-t", "15"});
  args.insert(args.end(), x264.begin(), x264.end());
  args.insert(args.end(), {"-f", "null", "-"});
  auto ffmpeg = Child::spawn("/usr/bin/ffmpeg", args, {}, presenting.road.dir.path() + "/ffmpeg.err");
  if (!ffmpeg) return state.SkipWithError("cannot start /usr/bin/ffmpeg");
  LineSource out(std::move(ffmpeg));
  out.pumpFor(2000);  // past its start
  if (out.ended()) return state.SkipWithError("ffmpeg ended at its start");
  const pid_t pid = out.child().pid();
  for (auto _ : state) {
    const auto before = tasks(pid);
    const double total = cpuSeconds(pid);
    out.pumpFor(static_cast<int>(kSeconds * 1000));
    const auto spent = perName(before, tasks(pid), kSeconds, [](const Task& t) { return t.cpu; });
    state.counters["total_cpu_s_per_s"] = (cpuSeconds(pid) - total) / kSeconds;
    state.SetLabel(label(spent, 3) + " | " + fmt::format("{}", fmt::join(x264, " ")));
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
// ends the wait. Each iteration is one change; a change waits anything up to a frame interval for the capture,
// so the median is taken over forty of them.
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
BENCHMARK(BM_WindowChangeToBoxPicture)->Unit(benchmark::kMillisecond)->Iterations(40)->UseManualTime();

}  // namespace
