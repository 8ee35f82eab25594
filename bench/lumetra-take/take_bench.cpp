// A window take as the user runs it, beside its peer in one run: `lumetra capture --window` at its
// defaults (rgbahalf → HEVC Main10) recording a 1920x1080 window of bars that move 30 times a second on a
// private Xvfb for 8 s, and `ffmpeg -f x11grab … -c:v libx265` on the same window with the same x265
// settings and colour matrix (one frame thread, as ours; the two movies' x265 option strings are compared; each picture
// it grabs written once, no copies to fill a constant rate). Each side is a process of its own: its CPU seconds (user +
// system, from wait4) per second recorded, its peak resident memory, and the pictures its movie holds (ffprobe). For
// lumetra also the report's counts: written, incomplete and dropped, which add up to the intervals the take lasted, and
// its CPU by thread name.
//
// Three rounds (TAL_TAKE_ROUNDS: another number), the programs interleaved within each; the counters are
// the medians. TAL_LUMETRA_BEFORE
// names another lumetra build to run in the same rounds (its counters prefixed "before_"), for a
// before-and-after figure from one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/task_cpu.h"
#include "platform/workspace/testing/xvfb_session.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::workspace::testing::XvfbSession;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kSeconds = 8;
constexpr int kRounds = 3;  // TAL_TAKE_ROUNDS asks for another number

// A private X server without a window manager (the window keeps its size and place) and the bars.
struct Desktop {
  std::unique_ptr<XvfbSession> session;
  unsigned long window = 0;  // an X window
  std::string why;

  Desktop() {
    session = XvfbSession::start(false, &why, "1920x1080x24");
    if (!session) return;
    session->spawn(TAL_X11_TEST_CLIENT,
                   {"BenchBars", "--bars", "--animate", "--fps", "30", "--geometry", "1920x1080+0+0"});
    window = session->waitForViewableWindowOfClass("BenchBars");
  }
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string slurp(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

struct Run {
  bool ok = false;
  double cpuSeconds = 0;
  double peakMb = 0;
  std::map<std::string, double> byThread;  // CPU seconds by thread name, read every 50 ms
};

// Runs a program to its end (bounded to two minutes), its output in files; rusage from wait4, and
// the CPU of its threads read from /proc every 50 ms while it runs.
Run runProgram(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::string& outPath) {
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& add : env) {
    const std::string name = add.substr(0, add.find('=') + 1);
    std::erase_if(envs, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
    envs.push_back(add);
  }
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (outPath + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Run run;
  if (rc != 0) return run;
  std::map<std::string, double> seen;  // tid → its CPU seconds at the last reading
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      return run;
    }
    std::error_code ec;
    // What a thread spent since the last reading counts for the name it has now (a thread renames
    // itself for its last work).
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::string name;
      std::getline(std::ifstream(t.path() / "comm") >> std::ws, name);
      const double seconds = tal::base::testing::taskCpuSeconds(t.path().string());
      double& last = seen[t.path().filename().string()];
      if (seconds > last && !name.empty()) run.byThread[name] += seconds - last;
      last = std::max(last, seconds);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return run;
}

// Pictures in the movie's first video stream.
long packets(const std::string& movie) {
  const std::string out = slurp(
      "timeout 60 ffprobe -v error -select_streams v:0 -count_packets -show_entries "
      "stream=nb_read_packets -of csv=p=0 '" +
      movie + "' 2>/dev/null");
  return out.empty() ? -1 : std::atol(out.c_str());
}

// The option string x265 leaves in the stream.
std::string x265Options(const std::string& movie) {
  const std::string bytes = readAll(movie);
  const auto at = bytes.find("options: ");
  if (at == std::string::npos) return {};
  const auto end = bytes.find('\0', at);
  return bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// A number after `label` in the report, up to the next space.
double reported(const std::string& report, const std::string& label) {
  const auto at = report.find(label);
  if (at == std::string::npos) return -1;
  const auto colon = report.find(':', at);
  return std::atof(report.c_str() + colon + 1);
}

struct Figures {
  double cpuPerSecond = 0, frames = 0, peakMb = 0;
  double movieKb = 0;  // how hard the pictures were to code: x265's work follows it
  // lumetra only
  double written = 0, incomplete = 0, dropped = 0, intervals = 0;
  double firstGapMs = 0;  // from the first picture's host time to the second's
  double startMs = 0;     // the report's first-frame latency since the start
  std::map<std::string, double> byThread;
  std::string options;
};

// `subject`: the target options (the desktop's window when empty).
std::optional<Figures> lumetraTake(const std::string& lumetra, const Desktop& desk, int fps, const fs::path& dir,
                                   std::vector<std::string> subject = {}) {
  fs::remove_all(dir);
  const std::string out = (dir.parent_path() / (dir.filename().string() + ".out")).string();
  if (subject.empty()) subject = {"--window", std::to_string(desk.window)};
  std::vector<std::string> args{"capture"};
  args.insert(args.end(), subject.begin(), subject.end());
  for (const std::string& a : {std::string("--out"), dir.string(), std::string("--seconds"), std::to_string(kSeconds),
                               std::string("--fps"), std::to_string(fps)}) {
    args.push_back(a);
  }
  const Run run =
      runProgram(lumetra, args, {"DISPLAY=" + desk.session->display(), "HOME=" + dir.parent_path().string()}, out);
  if (!run.ok) return std::nullopt;
  const std::string report = readAll(out);
  Figures f;
  f.cpuPerSecond = run.cpuSeconds / kSeconds;
  f.peakMb = run.peakMb;
  f.frames = static_cast<double>(packets((dir / "video.mov").string()));
  std::error_code ec;
  f.movieKb = static_cast<double>(fs::file_size(dir / "video.mov", ec)) / 1024.0;
  f.written = reported(report, "delivered (written)");
  f.incomplete = reported(report, "incomplete  ");
  f.dropped = reported(report, "dropped  ");
  const auto latency = report.find("first-frame latency ");
  f.startMs = latency == std::string::npos ? -1 : std::atof(report.c_str() + latency + 20);
  const auto over = report.find(" over ");
  f.intervals = over == std::string::npos ? -1 : std::round(std::atof(report.c_str() + over + 6) * fps);
  for (const auto& [name, seconds] : run.byThread) f.byThread[name] = seconds / kSeconds;
  f.options = x265Options((dir / "video.mov").string());
  std::ifstream rows(dir / "frames.jsonl");
  std::vector<double> hostNs;
  for (std::string row; hostNs.size() < 2 && std::getline(rows, row);) {
    const auto at = row.find("\"t_host_ns\":");
    if (at != std::string::npos) hostNs.push_back(std::atof(row.c_str() + at + 12));
  }
  f.firstGapMs = hostNs.size() == 2 ? (hostNs[1] - hostNs[0]) / 1e6 : -1;
  return f;
}

std::optional<Figures> ffmpegTake(const Desktop& desk, int fps, const fs::path& movie) {
  fs::remove(movie);
  const Run run =
      runProgram("/usr/bin/ffmpeg",
                 {"-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", std::to_string(fps), "-video_size",
                  std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", desk.session->display() + "+0,0", "-t",
                  std::to_string(kSeconds), "-c:v", "libx265", "-preset", "ultrafast", "-profile:v", "main10", "-crf",
                  "21.30", "-forced-idr", "1", "-x265-params",
                  "log-level=none:bframes=0:keyint=" + std::to_string(fps * 10) + ":open-gop=0:frame-threads=1",
                  // Each picture grabbed written once, as ours are: no copies to fill a constant rate.
                  "-fps_mode", "passthrough",
                  // The BT.709 matrix the movie is tagged with and ours converts with: left to itself libswscale
                  // converts with BT.601's, and in those colours the bars cost x265 less than half the bits on one
                  // of the three positions the 10 fps grid can catch them at.
                  "-vf", "scale=out_color_matrix=bt709:out_range=tv", "-pix_fmt", "yuv420p10le", "-color_primaries",
                  "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv", "-movflags",
                  "+empty_moov+default_base_moof+write_colr", "-frag_duration", "1000000", movie.string()},
                 {"DISPLAY=" + desk.session->display()}, movie.string() + ".out");
  if (!run.ok) return std::nullopt;
  Figures f;
  f.cpuPerSecond = run.cpuSeconds / kSeconds;
  f.peakMb = run.peakMb;
  f.frames = static_cast<double>(packets(movie.string()));
  std::error_code ec;
  f.movieKb = static_cast<double>(fs::file_size(movie, ec)) / 1024.0;
  f.options = x265Options(movie.string());
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The median of one figure over the runs.
double med(const std::vector<Figures>& runs, double Figures::*field) {
  std::vector<double> v;
  for (const auto& r : runs) v.push_back(r.*field);
  return median(v);
}

// The rounds to run: TAL_TAKE_ROUNDS, else kRounds.
int roundsAsked() {
  const char* asked = std::getenv("TAL_TAKE_ROUNDS");
  return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : kRounds;
}

std::string threadLabel(const std::vector<Figures>& runs) {
  std::map<std::string, std::vector<double>> byName;
  for (const auto& r : runs) {
    for (const auto& [name, v] : r.byThread) byName[name].push_back(v);
  }
  std::string out;
  for (const auto& [name, values] : byName) {
    char part[96];
    std::snprintf(part, sizeof part, "%s=%.3f", name.c_str(), median(values));
    out += (out.empty() ? "" : " ") + std::string(part);
  }
  return out;
}

void BM_WindowTake1080p(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  Desktop desk;
  if (!desk.session || desk.window == 0) return state.SkipWithError(("no desktop: " + desk.why).c_str());
  const char* before = std::getenv("TAL_LUMETRA_BEFORE");
  const fs::path dir = fs::temp_directory_path() / ("tal-take-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Side {
    std::string name, lumetra;  // lumetra empty: the ffmpeg peer
    std::vector<Figures> runs;
  };
  std::vector<Side> sides{{"", TAL_LUMETRA, {}}, {"ffmpeg_", "", {}}};
  if (before != nullptr && *before != '\0') sides.insert(sides.begin() + 1, Side{"before_", before, {}});
  const int rounds = roundsAsked();
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (auto& side : sides) {
        const fs::path at = dir / (side.name + "take" + std::to_string(round));
        const auto f = side.lumetra.empty() ? ffmpegTake(desk, fps, fs::path(at.string() + ".mov"))
                                            : lumetraTake(side.lumetra, desk, fps, at);
        if (!f) return state.SkipWithError((side.name + "take failed; see " + at.string() + "*").c_str());
        // Each take on standard error, for the spread behind the medians.
        std::fprintf(stderr, "%d fps round %d %-8s cpu %.3f s/s, %.0f pictures, %.0f kB, peak %.0f MB\n", fps, round,
                     side.name.empty() ? "lumetra" : side.name.substr(0, side.name.size() - 1).c_str(), f->cpuPerSecond,
                     f->frames, f->movieKb, f->peakMb);
        side.runs.push_back(*f);
      }
    }
  }
  for (const auto& side : sides) {
    const std::string p = side.name.empty() ? "lumetra_" : side.name == "ffmpeg_" ? "ffmpeg_" : "before_";
    state.counters[p + "cpu_s_per_s"] = med(side.runs, &Figures::cpuPerSecond);
    state.counters[p + "frames"] = med(side.runs, &Figures::frames);
    state.counters[p + "peak_mb"] = med(side.runs, &Figures::peakMb);
    state.counters[p + "movie_kb"] = med(side.runs, &Figures::movieKb);
    if (!side.lumetra.empty()) {
      state.counters[p + "written"] = med(side.runs, &Figures::written);
      state.counters[p + "dropped"] = med(side.runs, &Figures::dropped);
      state.counters[p + "incomplete"] = med(side.runs, &Figures::incomplete);
      state.counters[p + "first_gap_ms"] = med(side.runs, &Figures::firstGapMs);
      state.counters[p + "first_frame_latency_ms"] = med(side.runs, &Figures::startMs);
      // Each take's counted frames against the intervals it lasted (±1 for where the ends fall).
      int addUp = 0;
      for (const auto& r : side.runs) addUp += std::abs(r.written + r.dropped + r.incomplete - r.intervals) <= 1;
      state.counters[p + "counts_add_up"] = addUp;
    }
  }
  const auto& ours = sides.front().runs;
  const auto& peer = sides.back().runs;
  state.counters["cpu_vs_ffmpeg"] =
      med(ours, &Figures::cpuPerSecond) / std::max(1e-9, med(peer, &Figures::cpuPerSecond));
  int same = 0;
  for (size_t i = 0; i < ours.size() && i < peer.size(); ++i) {
    same += !ours[i].options.empty() && ours[i].options == peer[i].options;
  }
  state.counters["x265_settings_same"] = same;
  state.counters["frames_expected"] = kSeconds * fps;
  std::string label = threadLabel(ours);
  if (sides.size() == 3) label += " | before: " + threadLabel(sides[1].runs);
  state.SetLabel(label);
  fs::remove_all(dir);
}
BENCHMARK(BM_WindowTake1080p)->Arg(10)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

// An area take of the whole 1920x1080 screen over the moving bars with one application left out (a
// window of its own over the bars, composed away) beside the same take with nothing left out (the
// root read as it is), interleaved in each round: CPU seconds per second recorded, pictures written,
// and the report's written, dropped and incomplete counts; the medians of the rounds.
void BM_AreaTake1080pLeavingOneOut(benchmark::State& state) {
  const int fps = static_cast<int>(state.range(0));
  Desktop desk;
  if (!desk.session || desk.window == 0) return state.SkipWithError(("no desktop: " + desk.why).c_str());
  desk.session->spawn(TAL_X11_TEST_CLIENT, {"BenchLeftOut", "--background", "b04010", "--geometry", "400x300+800+400"});
  if (desk.session->waitForViewableWindowOfClass("BenchLeftOut") == 0) return state.SkipWithError("no window to leave out");
  const fs::path dir = fs::temp_directory_path() / ("tal-area-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Side {
    std::string name;
    std::vector<std::string> subject;
    std::vector<Figures> runs;
  };
  const std::vector<std::string> area{"--area", "60:0,0,1920,1080"};
  std::vector<Side> sides{{"left_out_", area, {}}, {"none_", area, {}}};
  sides[0].subject.insert(sides[0].subject.end(), {"--exclude-bundle", "BenchLeftOut"});
  const int rounds = roundsAsked();
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      for (auto& side : sides) {
        const fs::path at = dir / (side.name + "take" + std::to_string(round));
        const auto f = lumetraTake(TAL_LUMETRA, desk, fps, at, side.subject);
        if (!f) return state.SkipWithError((side.name + "take failed; see " + at.string() + "*").c_str());
        std::fprintf(stderr, "%d fps round %d %-9s cpu %.3f s/s, %.0f pictures, written %.0f, dropped %.0f\n", fps,
                     round, side.name.c_str(), f->cpuPerSecond, f->frames, f->written, f->dropped);
        side.runs.push_back(*f);
      }
    }
  }
  for (const auto& side : sides) {
    state.counters[side.name + "cpu_s_per_s"] = med(side.runs, &Figures::cpuPerSecond);
    state.counters[side.name + "frames"] = med(side.runs, &Figures::frames);
    state.counters[side.name + "written"] = med(side.runs, &Figures::written);
    state.counters[side.name + "dropped"] = med(side.runs, &Figures::dropped);
    state.counters[side.name + "incomplete"] = med(side.runs, &Figures::incomplete);
    state.counters[side.name + "peak_mb"] = med(side.runs, &Figures::peakMb);
  }
  state.counters["cpu_left_out_vs_none"] =
      med(sides[0].runs, &Figures::cpuPerSecond) / std::max(1e-9, med(sides[1].runs, &Figures::cpuPerSecond));
  state.counters["frames_expected"] = kSeconds * fps;
  state.SetLabel(threadLabel(sides[0].runs) + " | none: " + threadLabel(sides[1].runs));
  fs::remove_all(dir);
}
BENCHMARK(BM_AreaTake1080pLeavingOneOut)->Arg(10)->Arg(30)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
