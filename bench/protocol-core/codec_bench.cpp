// Encoding and strict decoding of a room state and a hold grant, next to libcbor parsing the
// same bytes (a plain parse into its item tree, without our checks).
#include <benchmark/benchmark.h>
#include <cbor.h>

#include "protocol/core/messages.h"
#include "protocol/core/payloads.h"

namespace {

using namespace talpontiq::core::messages;

RoomState room_state() {
  return RoomState{RecState::Countdown, MicState::Live, AudioState::Ok, ScreenState::OnTv, 5};
}

HoldGrant grant() {
  HoldGrant g;
  g.hold_id = "7f3c2a10-hold";
  g.box_id = "box-3f2a";
  g.box_fp.fill(0xbb);
  g.client_fp.fill(0xcc);
  g.scopes = ScopeSet{Scope::Camera, Scope::Mic, Scope::Speaker, Scope::ScreenToTv};
  g.context = Context::Team;
  g.epoch = 12;
  g.iat = 1767225600;
  g.exp = 1767225600 + 86400;
  g.offline_cap = 3600;
  g.role = Role::Companion;
  return g;
}

void BM_RoomStateEncode(benchmark::State& state) {
  const auto m = room_state();
  for (auto _ : state) benchmark::DoNotOptimize(m.encode());
}
BENCHMARK(BM_RoomStateEncode);

void BM_RoomStateStrictDecode(benchmark::State& state) {
  const auto bytes = room_state().encode();
  for (auto _ : state) benchmark::DoNotOptimize(RoomState::decode(bytes));
}
BENCHMARK(BM_RoomStateStrictDecode);

void libcbor_load(benchmark::State& state, const Bytes& bytes) {
  for (auto _ : state) {
    cbor_load_result result;
    cbor_item_t* item = cbor_load(bytes.data(), bytes.size(), &result);
    benchmark::DoNotOptimize(item);
    if (item) cbor_decref(&item);
  }
}

void BM_RoomStateLibcborLoad(benchmark::State& state) {
  libcbor_load(state, room_state().encode());
}
BENCHMARK(BM_RoomStateLibcborLoad);

void BM_HoldGrantEncode(benchmark::State& state) {
  const auto g = grant();
  for (auto _ : state) benchmark::DoNotOptimize(g.to_payload());
}
BENCHMARK(BM_HoldGrantEncode);

void BM_HoldGrantStrictDecode(benchmark::State& state) {
  const auto bytes = grant().to_payload();
  for (auto _ : state) benchmark::DoNotOptimize(HoldGrant::decode(bytes));
}
BENCHMARK(BM_HoldGrantStrictDecode);

void BM_HoldGrantLibcborLoad(benchmark::State& state) {
  libcbor_load(state, grant().to_payload());
}
BENCHMARK(BM_HoldGrantLibcborLoad);

}  // namespace
