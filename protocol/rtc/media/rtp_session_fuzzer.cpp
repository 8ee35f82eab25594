// Drives a receiving media session with packet sequences built from the input: sequence numbers
// that jump, repeat and wrap, retransmissions, markers, arbitrary H.264 and Opus payloads, RTCP,
// and time that moves on. Looks for crashes, leaks and hangs in reordering and frame assembly.
#include <algorithm>
#include <cstdlib>

#include "protocol/rtc/media/rtp_session.h"

namespace {

using namespace talpontiq::rtc;

std::unique_ptr<RtpSession> receiver(bool box) {
  RtpSessionConfig c;
  if (box) {
    c.audioReorderWindow = 0;
    c.videoReorderWindow = 1024;
    c.videoMaxWaitNanos = 150 * kNanosPerMilli;
  } else {
    c.audioReorderWindow = 1;
  }
  auto s = std::make_unique<RtpSession>(c, 0);
  (void)s->addTrack(TrackConfig{
      "v", MediaKind::Video, {{102, Codec::H264, 90000, 103}}, SendParameters{7, 8, 0, 0, 0}, ReceiveParameters{1, 2}});
  (void)s->addTrack(TrackConfig{"a",
                                MediaKind::Audio,
                                {{111, Codec::Opus, 48000, std::nullopt}},
                                std::nullopt,
                                ReceiveParameters{3, std::nullopt}});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto session = receiver(data[0] & 1);
  Instant now = 0;
  uint16_t seq = 100;
  uint32_t ts = 1000;
  size_t at = 1;
  // Each record: kind, sequence step, time step, payload length, payload.
  while (at + 4 <= size) {
    const uint8_t kind = data[at];
    const int8_t step = static_cast<int8_t>(data[at + 1]);
    now += static_cast<Instant>(data[at + 2]) * kNanosPerMilli;
    const size_t len = std::min<size_t>(data[at + 3], size - at - 4);
    const std::span<const uint8_t> payload(data + at + 4, len);
    at += 4 + len;
    seq = static_cast<uint16_t>(seq + step);
    if (kind & 0x10) ts += 3000;
    const bool marker = (kind & 0x20) != 0;
    switch (kind & 0x03) {
      case 0:
        session->handleRtp(now, buildRtp(RtpHeader{marker, 102, seq, ts, 1}, payload));
        break;
      case 1: {
        std::vector<uint8_t> body = {static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        body.insert(body.end(), payload.begin(), payload.end());
        session->handleRtp(now, buildRtp(RtpHeader{marker, 103, static_cast<uint16_t>(seq ^ 0x5555), ts, 2}, body));
        break;
      }
      case 2:
        session->handleRtp(now, buildRtp(RtpHeader{marker, 111, seq, ts, 3}, payload));
        break;
      default:
        session->handlePacket(now, payload);
        break;
    }
    if (kind & 0x40) session->handleTimeout(now);
    while (auto o = session->pollOutput()) {
      if (auto* m = std::get_if<MediaData>(&*o); m && m->frame.data.size() > kMaxFrameBytes) std::abort();
    }
  }
  session->handleTimeout(now + 10 * kNanosPerSecond);
  while (session->pollOutput()) {
  }
  return 0;
}
