// Opus encode and decode of one 20 ms frame at the stream's settings (48 kHz mono, 48 kbit/s,
// complexity 5, in-band FEC). The real-time factor counter is audio time per second of work:
// 50 means one core encodes fifty times faster than the audio plays.
#include <benchmark/benchmark.h>

#include "protocol/media/opus.h"
#include "protocol/media/testing/speech.h"

namespace {

using namespace talpontiq::media;

constexpr size_t kFrames = 250;  // 5 s of speech, looped

const std::vector<int16_t>& audio() {
  static const auto a = testing::speech(opus::kFrameSamples * kFrames);
  return a;
}

std::span<const int16_t> frame(size_t f) {
  return std::span(audio()).subspan((f % kFrames) * opus::kFrameSamples, opus::kFrameSamples);
}

void set_realtime(benchmark::State& state) {
  state.counters["realtime_x"] =
      benchmark::Counter(0.020 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OpusEncode20ms(benchmark::State& state) {
  auto enc = opus::Encoder::create();
  std::vector<uint8_t> out(opus::kMaxPacket);
  size_t f = 0, bytes = 0;
  for (auto _ : state) {
    const auto n = enc->encode(frame(f++), out);
    benchmark::DoNotOptimize(n);
    bytes += *n;
  }
  set_realtime(state);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(f);
}
BENCHMARK(BM_OpusEncode20ms);

std::vector<std::vector<uint8_t>> encoded() {
  auto enc = opus::Encoder::create();
  std::vector<std::vector<uint8_t>> packets;
  for (size_t f = 0; f < kFrames; ++f) packets.push_back(*enc->encode_vec(frame(f)));
  return packets;
}

void BM_OpusDecode20ms(benchmark::State& state) {
  const auto packets = encoded();
  auto dec = opus::Decoder::create();
  std::vector<int16_t> out(opus::kFrameSamples);
  size_t f = 0;
  for (auto _ : state) {
    const auto n = dec->decode(packets[f++ % kFrames], out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  set_realtime(state);
}
BENCHMARK(BM_OpusDecode20ms);

void BM_OpusDecodeFec20ms(benchmark::State& state) {
  const auto packets = encoded();
  auto dec = opus::Decoder::create();
  std::vector<int16_t> out(opus::kFrameSamples);
  size_t f = 0;
  for (auto _ : state) {
    const auto n = dec->decode_fec(packets[f++ % kFrames], out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  set_realtime(state);
}
BENCHMARK(BM_OpusDecodeFec20ms);

}  // namespace
