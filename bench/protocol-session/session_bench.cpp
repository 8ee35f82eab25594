// A client session from creation to Live against the scripted box: certificates, the signed
// hello and welcome, offer and answer, ICE, DTLS and the data channel, on loopback UDP and on the
// simulated network (where only CPU counts).
#include <benchmark/benchmark.h>

#include "protocol/rtc/engine/testing/engine_pair.h"
#include "protocol/session/testing/scripted_box.h"
#include "protocol/session/testing/session_pair.h"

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

// 1080p screen units at 30 a second from write_screen to the box's ScreenVideo, on the simulated
// network (CPU only). Items are frames: CPU per second of video is 30 / items-per-second.
void BM_ScreenUnitsClientToBox(benchmark::State& state) {
  testing::SessionPair pair;
  if (!pair.go_live()) return state.SkipWithError("the sessions did not go live");
  const auto& units = rtc::testing::fixtureAccessUnits();
  size_t shown = 0;
  for (auto _ : state) {
    for (const auto& u : units) {
      if (!pair.client->write_screen(u.bytes, u.keyframe, pair.now())) return state.SkipWithError("write refused");
      pair.pump();
      pair.advance(33'333'333);
    }
    shown = testing::SessionPair::all<types::SessionEvent::ScreenVideo>(pair.box_events).size();
    pair.box_events.clear();
  }
  if (shown != units.size()) state.SkipWithError("units were lost");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * units.size()));
}
BENCHMARK(BM_ScreenUnitsClientToBox)->Unit(benchmark::kMillisecond);

// The same units between two bare engines, without the sessions around them.
void BM_ScreenUnitsBareEngines(benchmark::State& state) {
  rtc::testing::SimEnginePair pair;
  if (!pair.runUntil([&] { return pair.client().channel() && pair.box().channel(); }, 5'000'000'000))
    return state.SkipWithError("the engines did not connect");
  const auto& units = rtc::testing::fixtureAccessUnits();
  const auto mid = pair.mids().screen;
  for (auto _ : state) {
    for (size_t i = 0; i < units.size(); ++i) {
      auto w = pair.client().rtc->writer(mid);
      if (!w || !w->write(102, pair.now(), rtc::MediaTime{static_cast<uint64_t>(pair.now() / 1000), 1000000},
                          units[i].bytes))
        return state.SkipWithError("write refused");
      pair.drainBoth();
      pair.advance(33'333'333);
    }
    pair.box().events.clear();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * units.size()));
}
BENCHMARK(BM_ScreenUnitsBareEngines)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talpontiq::session
