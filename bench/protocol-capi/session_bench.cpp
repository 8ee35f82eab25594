#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "protocol/capi/include/tlpq.h"
#include "protocol/client/testing/test_box.h"
#include "protocol/rtc/engine/testing/engine_pair.h"

namespace {

using namespace std::chrono_literals;
using talpontiq::client::testing::TestBox;

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Voluntary context switches of the session's I/O thread: each is one wake-up after a wait.
long io_thread_wakeups() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "talpontiq-sessi") continue;
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
  }
  return -1;
}

std::atomic<bool> g_live{false};
void on_event(void*, const tlpq_event* e) {
  if (e->kind == TLPQ_EVENT_CONNECTED) g_live = true;
}

struct Link {
  TestBox box{TestBox::Config{.tls = false}};
  tlpq_key* key = nullptr;
  tlpq_session* session = nullptr;

  bool open() {
    g_live = false;
    if (tlpq_key_generate(&key) != TLPQ_OK) return false;
    const std::string url = box.server().base_url();
    if (tlpq_connect(url.c_str(), nullptr, "482913", key, 15, nullptr, on_event, nullptr, &session) != TLPQ_OK)
      return false;
    return box.wait_for([](const TestBox::Seen& s) { return s.live >= 1 && g_live; }, 10s);
  }
  ~Link() {
    if (session) tlpq_session_close(session);
    if (key) tlpq_key_free(key);
  }
};

// Items are frames, paced at 30 a second; cpu_per_video_s is the whole process's CPU time (the
// caller, the I/O thread and the box's side on loopback) for each second of video.
void BM_ScreenUnitsThroughCInterface(benchmark::State& state) {
  Link link;
  if (!link.open()) return state.SkipWithError("the session did not go live");
  const auto& units = talpontiq::rtc::testing::fixtureAccessUnits();
  double cpu = 0;
  double video = 0;
  for (auto _ : state) {
    const size_t before = link.box.seen().screen_count;
    const double start = process_cpu_seconds();
    auto next = std::chrono::steady_clock::now();
    for (const auto& u : units) {
      while (tlpq_session_send_screen(link.session, u.bytes.data(), u.bytes.size(), u.keyframe ? 1 : 0) ==
             TLPQ_BUFFER_TOO_SMALL) {
        std::this_thread::sleep_for(1ms);
      }
      next += 33'333us;
      std::this_thread::sleep_until(next);
    }
    if (!link.box.wait_for([&](const TestBox::Seen& s) { return s.screen_count >= before + units.size(); }, 5s))
      return state.SkipWithError("units were lost");
    cpu += process_cpu_seconds() - start;
    video += static_cast<double>(units.size()) / 30.0;
  }
  state.counters["cpu_per_video_s"] = cpu / video;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * units.size()));
}
BENCHMARK(BM_ScreenUnitsThroughCInterface)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// A live session with nothing to do, for one second per iteration.
void BM_IdleSession(benchmark::State& state) {
  Link link;
  if (!link.open()) return state.SkipWithError("the session did not go live");
  std::this_thread::sleep_for(200ms);
  double cpu = 0;
  long wakeups = 0;
  for (auto _ : state) {
    const long w0 = io_thread_wakeups();
    const double c0 = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    cpu += process_cpu_seconds() - c0;
    wakeups += io_thread_wakeups() - w0;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["io_wakeups_per_s"] = static_cast<double>(wakeups) / n;
  state.counters["cpu_per_s"] = cpu / n;
}
BENCHMARK(BM_IdleSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
