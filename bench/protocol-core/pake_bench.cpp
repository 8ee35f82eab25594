// One full pairing exchange, both halves (two client slots, one box code), next to the raw
// libsodium group operations it is made of.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include "protocol/core/pake.h"

namespace {

using namespace talpontiq::core;

void BM_PairingExchangeBothHalves(benchmark::State& state) {
  pake::Key32 client_seed{};
  client_seed.fill(1);
  pake::Key32 box_seed{};
  box_seed.fill(2);
  pake::PublicKey65 client_pub{};
  client_pub.fill(4);
  pake::Key32 authority{};
  authority.fill(9);
  pake::SessionId session{};
  const std::vector<std::string> scopes{"camera", "screen-to-tv"};
  const std::vector<cbor::Bytes> codes{{'4', '8', '2', '9', '1', '3'}};
  const cbor::Bytes grant(400, 0x5a);
  for (auto _ : state) {
    auto pending = pake::client_start(client_seed, cbor::as_bytes("482913"), client_pub, authority);
    const std::vector<cbor::Bytes> client_msgs{cbor::Bytes(pending.messages[0].begin(), pending.messages[0].end()),
                                               cbor::Bytes(pending.messages[1].begin(), pending.messages[1].end())};
    auto box = pake::box_start(box_seed, codes, client_pub, authority, client_msgs);
    std::vector<cbor::Bytes> box_msgs;
    for (const auto& m : box->messages()) box_msgs.emplace_back(m.begin(), m.end());
    auto proof = std::move(pending).confirm(session, scopes, box_msgs);
    std::vector<cbor::Bytes> confirmations;
    for (const auto& c : proof->confirmations) confirmations.emplace_back(c.begin(), c.end());
    auto accepted = std::move(*box).verify(session, scopes, confirmations);
    const auto tag = accepted->grant_tag(grant);
    benchmark::DoNotOptimize(proof->verify_box(accepted->slot, grant, tag));
  }
}
BENCHMARK(BM_PairingExchangeBothHalves);

void BM_SodiumScalarmultBase(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium");
  std::array<uint8_t, 32> n{};
  n.fill(3);
  n[31] = 0;
  std::array<uint8_t, 32> q{};
  for (auto _ : state) {
    crypto_scalarmult_ed25519_base_noclamp(q.data(), n.data());
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_SodiumScalarmultBase);

void BM_SodiumScalarmult(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium");
  std::array<uint8_t, 32> n{};
  n.fill(3);
  n[31] = 0;
  std::array<uint8_t, 32> q{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_scalarmult_ed25519_noclamp(q.data(), n.data(), pake::spake2::kM.data()));
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_SodiumScalarmult);

void BM_SodiumPointValidAndAdd(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium");
  std::array<uint8_t, 32> q{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_core_ed25519_is_valid_point(pake::spake2::kN.data()));
    crypto_core_ed25519_add(q.data(), pake::spake2::kM.data(), pake::spake2::kN.data());
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_SodiumPointValidAndAdd);

}  // namespace
