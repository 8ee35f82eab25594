// A client session from creation to Live against the scripted box: certificates, the signed
// hello and welcome, offer and answer, ICE, DTLS and the data channel, on loopback UDP and on the
// simulated network (where only CPU counts).
#include <benchmark/benchmark.h>

#include "protocol/session/testing/scripted_box.h"

namespace talpontiq::session {
namespace {

using testing::Road;
using testing::RoadOptions;

void run(benchmark::State& state, bool udp) {
  uint64_t seed = 1;
  for (auto _ : state) {
    RoadOptions o;
    o.udp = udp;
    o.seed = seed++;
    Road road(o);
    if (!road.client) return state.SkipWithError("no client session");
    road.start();
    const bool live = road.run_until([&] { return road.has<types::SessionEvent::Live>(); }, 10'000'000'000);
    if (!live) return state.SkipWithError("the session did not go live");
  }
}

void BM_ClientSessionStartToLiveLoopback(benchmark::State& state) {
  run(state, true);
}
BENCHMARK(BM_ClientSessionStartToLiveLoopback)->Unit(benchmark::kMillisecond);

void BM_ClientSessionStartToLiveSimulated(benchmark::State& state) {
  run(state, false);
}
BENCHMARK(BM_ClientSessionStartToLiveSimulated)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talpontiq::session
