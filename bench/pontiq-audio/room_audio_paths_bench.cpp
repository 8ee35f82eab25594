// One device callback of each real-time path: the feeder (44.1 kHz stereo to 48 kHz mono) and
// the player, beside speexdsp's resampler at its fastest quality on the same block.

#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>

#include <cmath>
#include <vector>

#include "pontiq/audio/mapped_region.h"
#include "pontiq/audio/room_audio_paths.h"
#include "pontiq/audio/sample_conversion.h"

namespace {

using namespace pontiq::audio;

std::vector<float> stereoTone(int frames) {
  std::vector<float> v(static_cast<size_t>(frames) * 2);
  for (int f = 0; f < frames; ++f) {
    v[2 * f] = v[2 * f + 1] = 0.5f * std::sin(static_cast<float>(f) * 0.0627f);
  }
  return v;
}

void BM_FeederCallback(benchmark::State& state) {
  auto ring = PrivateRing::make();
  auto feeder = std::make_shared<MonoFeeder>(ring->ring());
  feeder->prepare({44100, 2});
  const auto input = stereoTone(1024);
  room_audio_pacer pacer;
  room_audio_pacer_init(&pacer, 0, 0, 1u << 30);
  std::vector<float> sink(4096);
  for (auto _ : state) {
    feeder->consume(input.data(), 1024, 2);
    state.PauseTiming();
    room_audio_ring_read(ring->ring(), &pacer, sink.data(), room_audio_ring_available(ring->ring()));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_FeederCallback);

void BM_PlayerCallback(benchmark::State& state) {
  auto ring = PrivateRing::make();
  auto player = std::make_shared<LaptopSpeakerPlayer>(ring->ring());
  player->setDeviceRate(44100);
  std::vector<float> piece(2400, 0.25f);
  std::vector<float> out(1024 * 2);
  for (auto _ : state) {
    state.PauseTiming();
    while (room_audio_ring_available(ring->ring()) < 2400) room_audio_ring_write(ring->ring(), piece.data(), 480);
    state.ResumeTiming();
    player->render(out.data(), 1024, 2);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_PlayerCallback);

void BM_SpeexQuality0SameBlock(benchmark::State& state) {
  int err = 0;
  SpeexResamplerState* rs = speex_resampler_init(1, 44100, 48000, 0, &err);
  const auto input = stereoTone(1024);
  std::vector<float> mono(1024), out(1200);
  for (auto _ : state) {
    downmixToMono(input.data(), 1024, 2, mono.data());
    spx_uint32_t inLen = 1024, outLen = 1200;
    speex_resampler_process_float(rs, 0, mono.data(), &inLen, out.data(), &outLen);
    benchmark::DoNotOptimize(out.data());
  }
  speex_resampler_destroy(rs);
  state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_SpeexQuality0SameBlock);

}  // namespace
