// One second of meeting audio through the speaker path: 100 chunks of 10 ms appended to the queue
// and pumped into 50 Opus packets, beside the bare encoder on the same 50 frames. The difference
// is what the queue, the cutting and the writer cost on top of encoding.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/clock.h"
#include "protocol/client/session/speaker.h"
#include "protocol/media/opus.h"
#include "protocol/media/testing/speech.h"

namespace {

using namespace talpontiq;
using client::session::speaker::Pump;
using client::session::speaker::Queue;
using client::session::speaker::Writer;

constexpr size_t kChunk = 480;   // 10 ms
constexpr size_t kChunks = 100;  // one second
constexpr size_t kFrames = 50;

const std::vector<int16_t>& second() {
  static const auto a = media::testing::speech(kChunk * kChunks);
  return a;
}

void BM_PumpOneSecond(benchmark::State& state) {
  auto queue = std::make_shared<Queue>();
  Pump pump(queue, true);
  tal::base::ManualClock clock;
  size_t packets = 0;
  const Writer write = [&](std::span<const uint8_t> p, uint64_t,
                           int64_t) -> std::expected<void, session::error::SessionError> {
    benchmark::DoNotOptimize(p.data());
    ++packets;
    return {};
  };
  const auto& pcm = second();
  for (auto _ : state) {
    // The I/O loop turns about once per 10 ms chunk.
    for (size_t c = 0; c < kChunks; ++c) {
      queue->push(std::span(pcm).subspan(c * kChunk, kChunk));
      pump.pump(write, clock);
    }
  }
  state.counters["packets_per_second_of_audio"] =
      static_cast<double>(packets) / static_cast<double>(state.iterations());
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PumpOneSecond)->Unit(benchmark::kMillisecond);

void BM_EncodeVecOneSecond(benchmark::State& state) {
  auto enc = media::opus::Encoder::create();
  const auto& pcm = second();
  for (auto _ : state) {
    for (size_t f = 0; f < kFrames; ++f) {
      auto p = enc->encode_vec(std::span(pcm).subspan(f * media::opus::kFrameSamples, media::opus::kFrameSamples));
      benchmark::DoNotOptimize(p);
    }
  }
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EncodeVecOneSecond)->Unit(benchmark::kMillisecond);

}  // namespace
