// Drives a client session against a scripted box with arbitrary signals, datagrams, timers and
// requests, in whatever state the input reaches: it must never crash, must report exactly one
// Closed once closed, and must say nothing after it.
#include <cstdlib>
#include <string>

#include "protocol/session/testing/fuzz_input.h"
#include "protocol/session/testing/scripted_box.h"

using namespace talpontiq::session;
using talpontiq::session::testing::Road;
using talpontiq::session::types::Instant;

namespace {}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Road road;
  if (!road.client) std::abort();
  road.deliver_box_signals = false;
  testing::FuzzInput in{data, size};
  auto& client = *road.client;
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const uint8_t op = in.byte();
    const Instant now = road.now();
    switch (op % 10) {
      case 0:
        road.start();
        break;
      case 1: {  // whatever the box has to say
        for (auto& s : road.box->take_signals()) road.to_client(s);
        break;
      }
      case 2: {  // an arbitrary signal
        const auto kind = static_cast<signal::Signal::Kind>(in.byte() % 5);
        const auto text = in.bytes(in.byte());
        road.to_client(signal::Signal(kind, std::string(text.begin(), text.end())));
        break;
      }
      case 3: {  // an arbitrary datagram to the client's address
        client.handle_datagram(types::Datagram{in.bytes(in.byte() * 9u), types::SocketAddress::v4({10, 0, 0, 2}, 50000),
                                               types::SocketAddress::v4({10, 0, 0, 1}, 40000)},
                               now);
        road.pump();
        break;
      }
      case 4:
        road.advance(static_cast<Instant>(in.byte()) * 100'000'000);
        break;
      case 5:
        client.handle_timeout(now + static_cast<Instant>(in.byte()) * 1'000'000'000 - 100'000'000'000);
        road.pump();
        break;
      case 6:
        client.handle_signaling_closed(now);
        road.pump();
        break;
      case 7:
        client.close();
        road.pump();
        break;
      case 8: {
        const auto unit = in.bytes(in.byte());
        (void)client.write_screen(unit, in.byte() & 1, now);
        (void)client.send_leave();
        (void)client.request_keyframe();
        road.pump();
        break;
      }
      default: {
        const auto packet = in.bytes(in.byte());
        (void)client.write_speaker(packet, in.byte(), now);
        road.pump();
        break;
      }
    }
  }
  client.close();
  road.pump();
  size_t closed = 0;
  for (size_t i = 0; i < road.log.size(); ++i) {
    if (road.log[i] != "Closed") continue;
    ++closed;
    if (i + 1 != road.log.size()) std::abort();
  }
  if (closed != 1) std::abort();
  return 0;
}
