// What a process tap costs per second of audio. The mix alone (our rings and the sum) with 1 and 8
// tapped streams; then on a private PulseAudio server, the CPU our process and the daemon spend for
// an unmuted tap of 1 and 8 streams (one monitor stream each, for exact exclusion) beside a muted
// tap, whose single recording stream of a sink's monitor carries the plain mix.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/testing/task_cpu.h"
#include "platform/audio/pulse_audio_hal.h"
#include "platform/audio/tap_mixer.h"
#include "platform/audio/testing/pulse_daemon.h"
#include "sidecar/core/audio_access.h"

namespace {

using namespace platform::audio;

constexpr size_t kCycle = TapMixer::kFramesPerCycle;

// One second of audio: every stream delivers ten milliseconds, then the I/O thread mixes them.
void BM_TapMixPerSecond(benchmark::State& state) {
  const auto streams = static_cast<size_t>(state.range(0));
  TapMixer mixer(2);
  std::vector<std::shared_ptr<FrameRing>> rings;
  for (size_t i = 0; i < streams; ++i) rings.push_back(mixer.addStream());
  std::vector<float> chunk(kCycle * 2, 0.25f), out(kCycle * 2);
  for (auto _ : state) {
    for (int period = 0; period < 100; ++period) {
      for (const auto& r : rings) r->write(chunk);
      mixer.mix(out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(std::to_string(streams) + " tapped stream(s), per second of audio");
}
BENCHMARK(BM_TapMixPerSecond)->Arg(1)->Arg(8);

double cpuSeconds(pid_t pid) {
  return tal::base::testing::taskCpuSeconds("/proc/" + std::to_string(pid));
}

double ownCpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

// args: tapped streams, muted (1) or unmuted (0)
void BM_TapOnServer(benchmark::State& state) {
  const auto streams = static_cast<int>(state.range(0));
  const bool muted = state.range(1) != 0;
  std::string why;
  auto daemon = testing::PulseDaemon::start(&why);
  if (!daemon) {
    state.SkipWithError(("no PulseAudio daemon: " + why).c_str());
    return;
  }
  std::vector<pid_t> players;
  for (int i = 0; i < streams; ++i) {
    players.push_back(
        daemon->spawn({"paplay", daemon->writeToneWav("t" + std::to_string(i) + ".wav", 300 + 100 * i, 60)}));
  }
  PulseAudioHal::Options options;
  options.server = daemon->server();
  PulseAudioHal hal(options);
  // Wait for the players' streams.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int running = 0;
    for (const pid_t p : players) {
      const auto object = sidecar::core::processObjectFor(hal, p);
      running += object && sidecar::core::readU32(hal, *object, selector::kProcessIsRunningOutput) == 1u;
    }
    if (running == streams) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  TapDescription d;
  d.mixdown = TapDescription::Mixdown::stereo;
  d.muteBehavior = muted ? TapDescription::MuteBehavior::muted : TapDescription::MuteBehavior::unmuted;
  d.uuid = "bench-tap";
  ObjectID tap = 0;
  hal.createProcessTap(d, tap);
  const auto device = sidecar::core::createTapAggregate(hal, d.uuid, testing::PulseDaemon::kOutputSink, "Bench",
                                                        "com.talvane.desktop.bench");
  if (!device) {
    state.SkipWithError("no aggregate");
    return;
  }
  IOProcID proc = 0;
  hal.createIOProcID(
      *device, [](auto&, auto input, auto&, auto, auto&) { benchmark::DoNotOptimize(input.data()); }, proc);
  hal.deviceStart(*device, proc);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the streams' start
  double ours = 0, server = 0, seconds = 0;
  for (auto _ : state) {
    const double ours0 = ownCpuSeconds(), server0 = cpuSeconds(daemon->daemonPid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ours += ownCpuSeconds() - ours0;
    server += cpuSeconds(daemon->daemonPid()) - server0;
    seconds += wall;
    state.SetIterationTime(wall);
  }
  state.counters["our_cpu_ms_per_s"] = 1000 * ours / seconds;
  state.counters["server_cpu_ms_per_s"] = 1000 * server / seconds;
  state.SetLabel(std::to_string(streams) + (muted ? " streams, muted: one monitor stream of the mix"
                                                  : " streams, unmuted: one monitor stream each"));
  hal.deviceStop(*device, proc);
  hal.destroyAggregateDevice(*device);
  hal.destroyProcessTap(tap);
}
BENCHMARK(BM_TapOnServer)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
