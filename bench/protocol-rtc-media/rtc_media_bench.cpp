// Per-frame cost of sending video: packetising an access unit into RTP packets (with the send
// history kept for retransmission) for a 600 KB keyframe and a 20 KB delta frame.
#include <benchmark/benchmark.h>

#include <random>

#include "protocol/rtc/media/h264_rtp.h"
#include "protocol/rtc/media/rtp_session.h"

namespace {

using namespace talpontiq::rtc;

// An Annex B access unit of about `size` bytes: parameter sets and one slice of random non-zero
// bytes (so no start code appears inside it).
std::vector<uint8_t> accessUnit(size_t size, bool key) {
  static constexpr uint8_t kParameterSets[] = {0, 0, 0, 1, 0x67, 0x42, 0xe0, 0x28, 0xda, 0x01, 0xe0,
                                               0x08, 0x9f, 0x96, 0, 0, 0, 1, 0x68, 0xce, 0x0f, 0xc8};
  std::vector<uint8_t> au;
  au.reserve(size + 64);
  if (key) au.assign(std::begin(kParameterSets), std::end(kParameterSets));
  for (const uint8_t b : {uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{1}, uint8_t(key ? 0x65 : 0x41), uint8_t{0x88}})
    au.push_back(b);
  std::mt19937 rng(1);
  std::uniform_int_distribution<int> byte(1, 255);
  while (au.size() < size) au.push_back(static_cast<uint8_t>(byte(rng)));
  return au;
}

std::unique_ptr<RtpSession> sender() {
  auto s = std::make_unique<RtpSession>(RtpSessionConfig{}, 0);
  (void)s->addTrack(TrackConfig{"0", MediaKind::Video, {{102, Codec::H264, 90000, 103}},
                                SendParameters{0x1234, 0x1235, 0, 0, 0}, std::nullopt});
  return s;
}

void packetise(benchmark::State& state, size_t size, bool key) {
  const auto au = accessUnit(size, key);
  auto session = sender();
  auto writer = *session->writer("0");
  uint64_t t = 0;
  size_t packets = 0;
  for (auto _ : state) {
    if (!writer.write(102, static_cast<Instant>(t), MediaTime{t, 90000}, au)) state.SkipWithError("write failed");
    t += 3000;
    while (auto o = session->pollOutput()) {
      benchmark::DoNotOptimize(o);
      ++packets;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * au.size()));
  state.counters["packets"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
}

void BM_PacketiseKeyframe600K(benchmark::State& s) { packetise(s, 600 * 1000, true); }
void BM_PacketiseDelta20K(benchmark::State& s) { packetise(s, 20 * 1000, false); }
BENCHMARK(BM_PacketiseKeyframe600K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacketiseDelta20K)->Unit(benchmark::kMicrosecond);

// The packetiser alone, without RTP headers or send history.
void BM_SplitAndFragmentKeyframe600K(benchmark::State& state) {
  const auto au = accessUnit(600 * 1000, true);
  for (auto _ : state) benchmark::DoNotOptimize(packetizeH264(au, 1186, 12));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * au.size()));
}
BENCHMARK(BM_SplitAndFragmentKeyframe600K)->Unit(benchmark::kMicrosecond);

}  // namespace
