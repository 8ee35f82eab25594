// One minute of mono audio at 44.1, 96 and 192 kHz converted to 48 kHz, in 1024-frame batches as
// the writer thread hands them over: our matcher next to libsamplerate, speexdsp and soxr.
// "sec_per_audio_sec" is the processing time per second of audio.

#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <soxr.h>
#include <speex/speex_resampler.h>

#include "sidecar/core/rate_matcher.h"

namespace {

constexpr double kSeconds = 60;
constexpr size_t kBatch = 1024;

std::vector<float> makeInput(double rate) {
  std::vector<float> x(static_cast<size_t>(rate * kSeconds));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 5000 * t));
  }
  return x;
}

const std::vector<float>& input(double rate) {
  static std::vector<float> a = makeInput(44100), b = makeInput(96000), c = makeInput(192000);
  return rate == 44100 ? a : rate == 96000 ? b : c;
}

void report(benchmark::State& state, size_t produced) {
  state.counters["sec_per_audio_sec"] =
      benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["out_frames"] = static_cast<double>(produced);
}

void BM_RateMatcher(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto& x = input(rate);
  std::vector<float> out;
  out.reserve(98'304);
  size_t produced = 0;
  for (auto _ : state) {
    sidecar::core::RateMatcher m(rate);
    produced = 0;
    for (size_t at = 0; at < x.size(); at += kBatch) {
      out.clear();
      m.process(x.data() + at, static_cast<int64_t>(std::min(kBatch, x.size() - at)), out);
      produced += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  report(state, produced);
}

void libsamplerate(benchmark::State& state, int converter) {
  const double rate = static_cast<double>(state.range(0));
  const auto& x = input(rate);
  std::vector<float> out(kBatch * 2);
  size_t produced = 0;
  for (auto _ : state) {
    int err = 0;
    SRC_STATE* src = src_new(converter, 1, &err);
    produced = 0;
    for (size_t at = 0; at < x.size(); at += kBatch) {
      SRC_DATA d{};
      d.data_in = x.data() + at;
      d.input_frames = static_cast<long>(std::min(kBatch, x.size() - at));
      d.data_out = out.data();
      d.output_frames = static_cast<long>(out.size());
      d.src_ratio = 48000.0 / rate;
      d.end_of_input = 0;
      src_process(src, &d);
      produced += static_cast<size_t>(d.output_frames_gen);
      benchmark::DoNotOptimize(out.data());
    }
    src_delete(src);
  }
  report(state, produced);
}
void BM_LibsamplerateSincFastest(benchmark::State& state) {
  libsamplerate(state, SRC_SINC_FASTEST);
}
void BM_LibsamplerateLinear(benchmark::State& state) {
  libsamplerate(state, SRC_LINEAR);
}

void BM_Speexdsp(benchmark::State& state) {
  const auto rate = static_cast<spx_uint32_t>(state.range(0));
  const auto& x = input(static_cast<double>(rate));
  std::vector<float> out(kBatch * 2);
  size_t produced = 0;
  for (auto _ : state) {
    int err = 0;
    SpeexResamplerState* s = speex_resampler_init(1, rate, 48000, SPEEX_RESAMPLER_QUALITY_DEFAULT, &err);
    speex_resampler_skip_zeros(s);
    produced = 0;
    for (size_t at = 0; at < x.size(); at += kBatch) {
      auto inLen = static_cast<spx_uint32_t>(std::min(kBatch, x.size() - at));
      auto outLen = static_cast<spx_uint32_t>(out.size());
      speex_resampler_process_float(s, 0, x.data() + at, &inLen, out.data(), &outLen);
      produced += outLen;
      benchmark::DoNotOptimize(out.data());
    }
    speex_resampler_destroy(s);
  }
  report(state, produced);
}

void BM_Soxr(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const auto& x = input(rate);
  std::vector<float> out(kBatch * 2);
  size_t produced = 0;
  for (auto _ : state) {
    soxr_error_t err = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t s = soxr_create(rate, 48000, 1, &err, &io, &q, nullptr);
    produced = 0;
    for (size_t at = 0; at < x.size(); at += kBatch) {
      size_t done = 0, got = 0;
      soxr_process(s, x.data() + at, std::min(kBatch, x.size() - at), &done, out.data(), out.size(), &got);
      produced += got;
      benchmark::DoNotOptimize(out.data());
    }
    soxr_delete(s);
  }
  report(state, produced);
}

}  // namespace

#define RATES Arg(44100)->Arg(96000)->Arg(192000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_RateMatcher)->RATES;
BENCHMARK(BM_LibsamplerateSincFastest)->RATES;
BENCHMARK(BM_LibsamplerateLinear)->RATES;
BENCHMARK(BM_Speexdsp)->RATES;
BENCHMARK(BM_Soxr)->RATES;
