// Engine creation to connected on loopback: our client and box engines (certificates, offer and
// answer, ICE, DTLS-SRTP, and the data channel open), next to aiortc connecting to itself with
// the same sections on the same machine.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "protocol/rtc/engine/testing/udp_loop.h"

extern char** environ;

namespace talpontiq::rtc {
namespace {

using testing::UdpEnd;

bool connectPair(bool untilChannelOpen) {
  UdpEnd client, box;
  const Instant start = testing::monotonicNow();
  auto c = Rtc::create(start, testing::clientConfig());
  auto b = Rtc::create(start, testing::boxConfig());
  if (!c || !b) return false;
  client.end.rtc = std::move(*c);
  box.end.rtc = std::move(*b);
  (void)client.end.rtc->addLocalCandidate(client.end.address);
  (void)box.end.rtc->addLocalCandidate(box.end.address);
  if (!testing::negotiate(*client.end.rtc, *box.end.rtc)) return false;
  return testing::runUdp(
      {&client, &box},
      [&] {
        if (untilChannelOpen) return client.end.channel() && box.end.channel();
        return client.end.connected() && box.end.connected();
      },
      10 * kNanosPerSecond);
}

void BM_EngineCreateToConnectedLoopback(benchmark::State& state) {
  for (auto _ : state)
    if (!connectPair(false)) state.SkipWithError("the engines did not connect");
}
BENCHMARK(BM_EngineCreateToConnectedLoopback)->Unit(benchmark::kMillisecond);

void BM_EngineCreateToChannelOpenLoopback(benchmark::State& state) {
  for (auto _ : state)
    if (!connectPair(true)) state.SkipWithError("the engines did not open the data channel");
}
BENCHMARK(BM_EngineCreateToChannelOpenLoopback)->Unit(benchmark::kMillisecond);

// One aiortc process serves every iteration, so Python's start-up is not counted.
void BM_AiortcSelfConnectLoopback(benchmark::State& state) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return state.SkipWithError("no pipes");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(TAL_AIORTC_SELF_CONNECT), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  FILE* results = ::fdopen(out[0], "r");
  if (rc != 0 || !results) return state.SkipWithError("cannot start aiortc");
  for (auto _ : state) {
    if (::write(in[1], "go\n", 3) != 3) return state.SkipWithError("aiortc went away");
    double seconds = 0;
    if (std::fscanf(results, "%lf", &seconds) != 1) {
      state.SkipWithError("aiortc did not connect (is python3-aiortc installed?)");
      break;
    }
    state.SetIterationTime(seconds);
  }
  ::close(in[1]);
  std::fclose(results);
  ::waitpid(pid, nullptr, 0);
}
BENCHMARK(BM_AiortcSelfConnectLoopback)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace talpontiq::rtc
