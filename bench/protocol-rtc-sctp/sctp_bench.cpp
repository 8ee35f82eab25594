// Data-channel throughput in memory, next to what carries it: DTLS application-data records
// of the SCTP packet size. The channel cannot beat the records beneath it.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <vector>

#include "protocol/rtc/sctp/testing/over_dtls.h"
#include "protocol/rtc/sctp/testing/sctp_pair.h"

namespace {

using namespace talpontiq::rtc;
using namespace talpontiq::rtc::sctp;

constexpr int64_t kSecond = 1'000'000'000;

// Without this glibc hands the top of the heap back to the system after nearly every received
// message here and faults it in again for the next, which measures the allocator, not the channel.
const bool kWarmHeap = [] {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  return true;
}();
constexpr int kBatch = 64;

template <typename Link>
void pushBatch(benchmark::State& state, Link& link, Association& sender, std::deque<Event>& arrivals, ChannelId id,
               const std::vector<uint8_t>& message) {
  int sent = 0;
  int received = 0;
  link.runUntil(
      [&] {
        while (sent < kBatch) {
          auto r = sender.send(link.now, id, message);
          if (!r || !*r) break;
          ++sent;
        }
        for (const auto& ev : arrivals) received += std::holds_alternative<ChannelData>(ev);
        arrivals.clear();
        return received == kBatch;
      },
      60 * kSecond);
  if (received != kBatch) state.SkipWithError("messages lost");
}

void BM_ChannelInMemory(benchmark::State& state) {
  testing::SctpPair pair({}, {});
  pair.connect();
  pair.runUntil([&] { return pair.a.events.size() && pair.b.events.size(); }, 10 * kSecond);
  auto id = pair.a.association->openChannel(pair.now, "bench");
  pair.runUntil([&] { return pair.b.events.size() >= 2; }, 10 * kSecond);
  pair.b.events.clear();
  const std::vector<uint8_t> message(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) pushBatch(state, pair, *pair.a.association, pair.b.events, *id, message);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}
BENCHMARK(BM_ChannelInMemory)->Arg(1024)->Arg(16384)->Arg(65536);

void BM_ChannelOverDtls(benchmark::State& state) {
  testing::OverDtls link({}, {});
  link.start();
  link.runUntil([&] { return link.a.events.size() && link.b.events.size(); }, 10 * kSecond);
  auto id = link.a.association->openChannel(link.now, "bench");
  link.runUntil([&] { return link.b.events.size() >= 2; }, 10 * kSecond);
  link.b.events.clear();
  const std::vector<uint8_t> message(static_cast<size_t>(state.range(0)), 0x5a);
  for (auto _ : state) pushBatch(state, link, *link.a.association, link.b.events, *id, message);
  state.SetBytesProcessed(state.iterations() * kBatch * state.range(0));
}
BENCHMARK(BM_ChannelOverDtls)->Arg(16384);

// Raw DTLS records of the largest SCTP packet, one endpoint to the other.
void BM_DtlsRecords(benchmark::State& state) {
  testing::OverDtls link({}, {});
  link.start();
  link.runUntil([&] { return link.a.events.size() && link.b.events.size(); }, 10 * kSecond);
  const std::vector<uint8_t> record(1200, 0x5a);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      (void)link.a.dtls->send(record);
      while (auto d = link.a.dtls->pollTransmit()) link.b.dtls->handleDatagram(link.now, *d);
      while (auto ev = link.b.dtls->pollEvent()) benchmark::DoNotOptimize(ev);
    }
  }
  state.SetBytesProcessed(state.iterations() * kBatch * 1200);
}
BENCHMARK(BM_DtlsRecords);

}  // namespace
