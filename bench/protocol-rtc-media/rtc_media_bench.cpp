// Per-frame cost of sending video: packetising an access unit into RTP packets (with the send
// history kept for retransmission) and protecting them with SRTP, for a 600 KB keyframe and a
// 20 KB delta frame, next to protecting the same packets alone.
#include <benchmark/benchmark.h>

#include <random>

#include "protocol/rtc/media/h264_rtp.h"
#include "protocol/rtc/media/rtp_session.h"
#include "protocol/rtc/transport/srtp.h"

namespace {

using namespace talpontiq::rtc;

// An Annex B access unit of about `size` bytes: parameter sets and one slice of random non-zero
// bytes (so no start code appears inside it).
std::vector<uint8_t> accessUnit(size_t size, bool key) {
  static constexpr uint8_t kParameterSets[] = {0,    0,    0,    1, 0x67, 0x42, 0xe0, 0x28, 0xda, 0x01, 0xe0,
                                               0x08, 0x9f, 0x96, 0, 0,    0,    1,    0x68, 0xce, 0x0f, 0xc8};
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
  (void)s->addTrack(TrackConfig{
      "0", MediaKind::Video, {{102, Codec::H264, 90000, 103}}, SendParameters{0x1234, 0x1235, 0, 0, 0}, std::nullopt});
  return s;
}

std::unique_ptr<SrtpSession> srtp() {
  const SrtpKeyingMaterial keys{SrtpProfile::Aes128CmSha1_80, std::vector<uint8_t>(30, 1), std::vector<uint8_t>(30, 2)};
  return std::move(*SrtpSession::create(keys));
}

void packetise(benchmark::State& state, size_t size, bool key, bool protect) {
  const auto au = accessUnit(size, key);
  auto session = sender();
  auto writer = *session->writer("0");
  auto srtpSession = srtp();
  uint64_t t = 0;
  size_t packets = 0;
  for (auto _ : state) {
    if (!writer.write(102, static_cast<Instant>(t), MediaTime{t, 90000}, au)) state.SkipWithError("write failed");
    t += 3000;
    while (auto o = session->pollOutput()) {
      if (protect) {
        auto p = srtpSession->protectRtp(std::get<TransmitPacket>(*o).bytes);
        if (!p) state.SkipWithError("protect failed");
        benchmark::DoNotOptimize(p);
      } else {
        benchmark::DoNotOptimize(o);
      }
      ++packets;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * au.size()));
  state.counters["packets"] = static_cast<double>(packets) / static_cast<double>(state.iterations());
}

// SRTP alone on the packets one frame makes (their sequence numbers moved on each round, as
// SRTP refuses to protect one index twice).
void protectOnly(benchmark::State& state, size_t size, bool key) {
  const auto au = accessUnit(size, key);
  auto session = sender();
  (void)session->writer("0")->write(102, 0, MediaTime{0, 90000}, au);
  std::vector<std::vector<uint8_t>> packets;
  while (auto o = session->pollOutput()) packets.push_back(std::get<TransmitPacket>(std::move(*o)).bytes);
  auto srtpSession = srtp();
  uint16_t seq = 0;
  for (auto _ : state) {
    for (auto& p : packets) {
      p[2] = static_cast<uint8_t>(seq >> 8);
      p[3] = static_cast<uint8_t>(seq);
      ++seq;
      auto out = srtpSession->protectRtp(p);
      if (!out) state.SkipWithError("protect failed");
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * au.size()));
  state.counters["packets"] = static_cast<double>(packets.size());
}

void BM_PacketiseKeyframe600K(benchmark::State& s) {
  packetise(s, 600 * 1000, true, false);
}
void BM_PacketiseDelta20K(benchmark::State& s) {
  packetise(s, 20 * 1000, false, false);
}
void BM_PacketiseAndProtectKeyframe600K(benchmark::State& s) {
  packetise(s, 600 * 1000, true, true);
}
void BM_PacketiseAndProtectDelta20K(benchmark::State& s) {
  packetise(s, 20 * 1000, false, true);
}
void BM_SrtpOnlyKeyframe600K(benchmark::State& s) {
  protectOnly(s, 600 * 1000, true);
}
void BM_SrtpOnlyDelta20K(benchmark::State& s) {
  protectOnly(s, 20 * 1000, false);
}
BENCHMARK(BM_PacketiseKeyframe600K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacketiseDelta20K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacketiseAndProtectKeyframe600K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PacketiseAndProtectDelta20K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SrtpOnlyKeyframe600K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SrtpOnlyDelta20K)->Unit(benchmark::kMicrosecond);

// The receiving side: a frame's packets in order through reordering, assembly and
// depacketising, until the access unit comes out. A receiver starts on a keyframe, so one goes
// in untimed first; a frame also brings the receiver's feedback out, which is passed over.
std::vector<std::vector<uint8_t>> packetsOf(const std::vector<uint8_t>& au) {
  auto session = sender();
  (void)session->writer("0")->write(102, 0, MediaTime{0, 90000}, au);
  std::vector<std::vector<uint8_t>> packets;
  while (auto o = session->pollOutput()) packets.push_back(std::get<TransmitPacket>(std::move(*o)).bytes);
  return packets;
}

void receive(benchmark::State& state, size_t size, bool key) {
  const auto au = accessUnit(size, key);
  auto packets = packetsOf(au);
  auto first = packetsOf(accessUnit(20 * 1000, true));
  RtpSessionConfig config;
  config.videoReorderWindow = 1024;
  RtpSession receiver(config, 0);
  (void)receiver.addTrack(TrackConfig{
      "0", MediaKind::Video, {{102, Codec::H264, 90000, 103}}, std::nullopt, ReceiveParameters{0x1234, 0x1235}});
  uint16_t seq = 0;
  uint32_t ts = 0;
  auto feed = [&](std::vector<std::vector<uint8_t>>& frame) {
    for (auto& p : frame) {
      p[2] = static_cast<uint8_t>(seq >> 8);
      p[3] = static_cast<uint8_t>(seq);
      p[4] = static_cast<uint8_t>(ts >> 24);
      p[5] = static_cast<uint8_t>(ts >> 16);
      p[6] = static_cast<uint8_t>(ts >> 8);
      p[7] = static_cast<uint8_t>(ts);
      ++seq;
      receiver.handleRtp(0, p);
    }
    ts += 3000;
    std::optional<MediaOutput> frameOut;
    while (auto o = receiver.pollOutput()) {
      if (std::holds_alternative<MediaData>(*o)) frameOut = std::move(o);
    }
    return frameOut;
  };
  if (!feed(first)) {
    state.SkipWithError("no first frame");
    return;
  }
  for (auto _ : state) {
    auto frame = feed(packets);
    if (!frame) state.SkipWithError("no frame");
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * au.size()));
}
void BM_ReceiveKeyframe600K(benchmark::State& s) {
  receive(s, 600 * 1000, true);
}
void BM_ReceiveDelta20K(benchmark::State& s) {
  receive(s, 20 * 1000, false);
}
BENCHMARK(BM_ReceiveKeyframe600K)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiveDelta20K)->Unit(benchmark::kMicrosecond);

// The packetiser alone, without RTP headers or send history.
void BM_SplitAndFragmentKeyframe600K(benchmark::State& state) {
  const auto au = accessUnit(600 * 1000, true);
  for (auto _ : state) benchmark::DoNotOptimize(packetizeH264(au, 1186, 12));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * au.size()));
}
BENCHMARK(BM_SplitAndFragmentKeyframe600K)->Unit(benchmark::kMicrosecond);

}  // namespace
