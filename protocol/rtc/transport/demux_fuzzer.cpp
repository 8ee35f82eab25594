// Datagrams of any shape into a lite transport whose peer ICE has validated: the first byte of
// each chunk picks the sender (validated or not), the rest goes through the demultiplexer into
// STUN, DTLS or SRTP handling.
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/rtc/transport/demux.h"
#include "protocol/rtc/transport/stun.h"
#include "protocol/rtc/transport/transport.h"

using namespace talpontiq::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto certificate = DtlsCertificate::generate();
  const auto local = *SocketAddress::parse("10.0.0.1:4000");
  const auto peer = *SocketAddress::parse("10.0.0.2:5000");
  const auto stranger = *SocketAddress::parse("10.0.0.3:6000");
  uint8_t counter = 0;
  RandomSource random = [&counter](std::span<uint8_t> out) {
    for (auto& b : out) b = counter++;
  };

  TransportConfig config;
  config.ice.lite = true;
  config.ice.local = {"locl", "local-password-0123456789"};
  auto transport = Transport::create(0, config, random, certificate);
  if (!transport) return 0;
  Transport& t = **transport;
  (void)t.addLocalCandidate(local);
  t.setRemoteCredentials({"peer", "peer-password-0123456789"});

  // The peer's nominating check, so that its address is validated and DTLS is running.
  stun::Message check;
  check.username = "locl:peer";
  check.priority = 1;
  check.useCandidate = true;
  check.iceControlling = 1;
  t.handleInput(1, peer, local, stun::encode(check, "local-password-0123456789"));
  t.setDtlsRole(1, DtlsRole::Server);

  Instant now = 2;
  size_t pos = 0;
  while (pos + 2 <= size) {
    const size_t len = std::min<size_t>(data[pos] | (static_cast<size_t>(data[pos + 1] & 0x07) << 8), size - pos - 2);
    const bool fromPeer = (data[pos + 1] & 0x80) == 0;
    const std::span<const uint8_t> datagram(data + pos + 2, len);
    (void)classifyPacket(datagram);
    t.handleInput(now, fromPeer ? peer : stranger, local, datagram);
    now += 1'000'000;
    if ((data[pos + 1] & 0x40) != 0) t.handleTimeout(now + 2'000'000'000);
    pos += 2 + len;
    for (int i = 0; i < 64; ++i) {
      auto out = t.pollOutput();
      if (std::holds_alternative<TransportTimeout>(out)) break;
    }
  }
  return 0;
}
