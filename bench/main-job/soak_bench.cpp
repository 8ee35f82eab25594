// Presenting for a long while: the helper linked to the test box shows a 640x360 window of bars moving 30 times
// a second for 30 minutes, and its resident memory is read every 10 s. Memory that keeps growing after the
// first minutes is something kept per picture, packet or line and never let go.
//
// Each minute a line goes to standard error (time, VmRSS, RssAnon, pictures the box decoded). Counters: the
// resident and anonymous memory at the start, after 5 minutes and at the end, the growth per minute from the
// 5th minute on (least squares over the samples), and the box's decoded pictures per second over the whole run.
// TAL_SOAK_SECONDS shortens (or lengthens) the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/main-job/presenting.h"

namespace {

using namespace tal::mainjob;
using namespace tal::mainjob::bench;

struct Sample {
  double seconds;
  double rssMb;
  double anonMb;
};

// The least-squares slope of y over the samples at or after `from` seconds, per minute.
double growthPerMinute(const std::vector<Sample>& samples, double from, double Sample::*y) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    if (s.seconds < from) continue;
    const double x = s.seconds / 60;
    n += 1;
    sx += x;
    sy += s.*y;
    sxx += x * x;
    sxy += x * s.*y;
  }
  const double d = n * sxx - sx * sx;
  return n < 2 || d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// The sample nearest `seconds`.
const Sample& at(const std::vector<Sample>& samples, double seconds) {
  const Sample* best = &samples.front();
  for (const auto& s : samples) {
    if (std::abs(s.seconds - seconds) < std::abs(best->seconds - seconds)) best = &s;
  }
  return *best;
}

void BM_PresentingSoak640x360(benchmark::State& state) {
  double total = static_cast<double>(state.range(0));
  if (const char* s = std::getenv("TAL_SOAK_SECONDS"); s && std::atof(s) > 0) total = std::atof(s);
  constexpr int kEveryMs = 10'000;
  Presenting presenting;
  if (const auto failed = presenting.start("1280x800x24", 640, 360, {"--fps", "30"})) {
    return state.SkipWithError(failed->c_str());
  }
  Road& road = presenting.road;
  const pid_t pid = road.helper->child().pid();
  const auto decoded = [&road] {
    const auto line = road.box->ask("picture", kWait).value_or("");
    const auto where = line.find("decoded=");
    return where == std::string::npos ? 0L : std::stol(line.substr(where + 8));
  };
  std::vector<Sample> samples;
  for (auto _ : state) {
    const long firstDecoded = decoded();
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      const Sample s{seconds, static_cast<double>(statusField(pid, "VmRSS")) / 1024.0,
                     static_cast<double>(statusField(pid, "RssAnon")) / 1024.0};
      samples.push_back(s);
      if (samples.size() % 6 == 1) {
        std::fprintf(stderr, "soak t=%5.0f s rss=%.1f MB anon=%.1f MB decoded=%ld\n", s.seconds, s.rssMb, s.anonMb,
                     decoded() - firstDecoded);
      }
      if (seconds >= total || road.helper->ended()) break;
      road.helper->pumpFor(kEveryMs);
      road.box->skipAll();  // its once-a-second lines are not wanted; the answers are read as they come
    }
    const double seconds = samples.back().seconds;
    if (road.helper->ended()) return state.SkipWithError("the helper ended");
    state.counters["box_decoded_fps"] = static_cast<double>(decoded() - firstDecoded) / seconds;
  }
  const double warm = std::min(300.0, total / 2);
  state.counters["rss_start_mb"] = samples.front().rssMb;
  state.counters["rss_5min_mb"] = at(samples, warm).rssMb;
  state.counters["rss_end_mb"] = samples.back().rssMb;
  state.counters["anon_start_mb"] = samples.front().anonMb;
  state.counters["anon_5min_mb"] = at(samples, warm).anonMb;
  state.counters["anon_end_mb"] = samples.back().anonMb;
  state.counters["rss_growth_mb_per_min_after_5min"] = growthPerMinute(samples, warm, &Sample::rssMb);
  state.counters["peak_rss_mb"] = static_cast<double>(statusField(pid, "VmHWM")) / 1024.0;
}
BENCHMARK(BM_PresentingSoak640x360)->Arg(30 * 60)->ArgName("seconds")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
