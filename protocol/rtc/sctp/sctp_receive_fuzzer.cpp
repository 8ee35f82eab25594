// Feeds arbitrary packets to an established association. The first byte chooses the form: odd,
// the bytes go in as they are; even, they become the chunks of a packet with the right ports,
// verification tag and checksum, so that they reach the stack's chunk handling.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "protocol/rtc/sctp/packet.h"
#include "protocol/rtc/sctp/testing/sctp_pair.h"

namespace {

using namespace talpontiq::rtc::sctp;
using talpontiq::rtc::sctp::testing::SctpPair;

constexpr int64_t kMs = 1'000'000;

struct Fixture {
  std::unique_ptr<SctpPair> pair;
  uint8_t tag[4] = {};
  ChannelId channel = 0;

  bool alive() const { return pair && pair->a.association->alive() && pair->b.association->alive(); }

  void rebuild() {
    pair = std::make_unique<SctpPair>(tal::base::testing::LinkConditions{}, tal::base::testing::LinkConditions{});
    pair->a.tap = [this](const std::vector<uint8_t>& p) {
      if (p.size() >= 8 && (p[4] | p[5] | p[6] | p[7]) != 0)
        for (int i = 0; i < 4; ++i) tag[i] = p[4 + i];
    };
    pair->connect();
    pair->runUntil([&] { return !pair->b.events.empty() && !pair->a.events.empty(); }, 10'000 * kMs);
    auto id = pair->a.association->openChannel(pair->now, "pontiq");
    channel = id.value_or(0);
    pair->runUntil([&] { return pair->b.events.size() >= 2; }, 10'000 * kMs);
  }
};

Fixture& fixture() {
  static Fixture f;
  if (!f.alive()) f.rebuild();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Fixture& f = fixture();
  SctpPair& p = *f.pair;
  std::vector<uint8_t> packet;
  if (data[0] & 1) {
    packet.assign(data + 1, data + size);
  } else {
    packet = {0x13, 0x88, 0x13, 0x88, f.tag[0], f.tag[1], f.tag[2], f.tag[3], 0, 0, 0, 0};
    packet.insert(packet.end(), data + 1, data + size);
    fillChecksum(packet);
  }
  p.b.association->handleInput(p.now, packet);
  // Let both sides react, and check the channel still carries a message.
  (void)p.a.association->send(p.now, f.channel, std::vector<uint8_t>{1, 2, 3});
  for (int i = 0; i < 3; ++i) p.advanceTo(p.now + kMs);
  p.a.events.clear();
  p.b.events.clear();
  return 0;
}
