// One pairing over pinned https on loopback (two requests, two handshakes, the box's half on the test box)
// beside the same exchange between the protocol core's two halves in memory.
#include <benchmark/benchmark.h>

#include "protocol/client/pairing.h"
#include "protocol/client/testing/test_box.h"
#include "protocol/core/pake.h"

namespace {

using talpontiq::client::ClientKey;
using talpontiq::core::messages::Scope;
namespace pake = talpontiq::core::pake;

ClientKey bench_key() {
  std::array<uint8_t, 32> secret{};
  secret[31] = 1;
  return *ClientKey::from_secret(secret);
}

void BM_PairingOverHttps(benchmark::State& state) {
  talpontiq::client::testing::TestBox box;
  const ClientKey key = bench_key();
  const std::vector<Scope> scopes{Scope::Camera, Scope::Mic};
  for (auto _ : state) {
    auto grant =
        talpontiq::client::http::request_grant_for(box.base_url(), box.pin(), box.authority(), "482913", key, scopes);
    if (!grant) state.SkipWithError("pairing failed");
    benchmark::DoNotOptimize(grant);
  }
}
BENCHMARK(BM_PairingOverHttps)->Unit(benchmark::kMicrosecond);

void BM_PairingInMemory(benchmark::State& state) {
  const ClientKey key = bench_key();
  const pake::Key32 authority{1, 2, 3};
  const std::vector<std::string> words{"camera", "mic"};
  const pake::SessionId session{9};
  const std::vector<pake::Bytes> codes{pake::Bytes{'4', '8', '2', '9', '1', '3'}};
  const pake::Bytes grant(200, 0x42);
  for (auto _ : state) {
    pake::Key32 seed{};
    seed[0] = 1;
    auto pending = pake::client_start(seed, codes[0], key.public_key(), authority);
    const std::vector<pake::Bytes> client{pake::Bytes(pending.messages[0].begin(), pending.messages[0].end()),
                                          pake::Bytes(pending.messages[1].begin(), pending.messages[1].end())};
    auto box = pake::box_start(seed, codes, key.public_key(), authority, client);
    std::vector<pake::Bytes> box_messages;
    for (const auto& m : box->messages()) box_messages.emplace_back(m.begin(), m.end());
    auto proof = std::move(pending).confirm(session, words, box_messages);
    std::vector<pake::Bytes> confirmations;
    for (const auto& c : proof->confirmations) confirmations.emplace_back(c.begin(), c.end());
    auto verdict = std::move(*box).verify(session, words, confirmations);
    if (!verdict || !proof->verify_box(verdict->slot, grant, verdict->grant_tag(grant))) {
      state.SkipWithError("exchange failed");
    }
  }
}
BENCHMARK(BM_PairingInMemory)->Unit(benchmark::kMicrosecond);

}  // namespace
