#include "protocol/rtc/engine/testing/udp_loop.h"

#include <poll.h>

#include <algorithm>

namespace talpontiq::rtc::testing {

UdpEnd::UdpEnd() {
  if (socket_.ok()) end.address = socket_.address();
}

void UdpEnd::drain() {
  for (int guard = 0; guard < 1'000'000; ++guard) {
    auto out = end.rtc->pollOutput();
    if (!out) {
      end.errors.push_back(out.error());
      continue;
    }
    if (auto* t = std::get_if<RtcTransmit>(&*out)) {
      socket_.sendTo(t->datagram.destination, t->datagram.contents);
    } else if (auto* ev = std::get_if<RtcEvent>(&*out)) {
      end.events.push_back(std::move(*ev));
    } else {
      end.timeout = std::get<RtcTimeout>(*out).at;
      return;
    }
  }
}

void UdpEnd::receive(Instant now) {
  socket_.receiveAll([&](const SocketAddress& source, std::span<const uint8_t> bytes) {
    auto input = Rtc::parseInput(source, end.address, bytes);
    // Like its owner, the loop stops feeding an engine that closed or failed.
    if (input && end.rtc->isAlive() && end.rtc->accepts(*input)) {
      if (auto r = end.rtc->handleInput(now, *input); !r) end.errors.push_back(r.error());
    }
  });
}

bool runUdp(const std::vector<UdpEnd*>& ends, const std::function<bool()>& done, int64_t within,
            const std::function<void()>& tick) {
  const Instant until = monotonicNow() + within;
  for (auto* e : ends) e->drain();
  while (!done()) {
    Instant now = monotonicNow();
    if (now >= until) return false;
    Instant next = until;
    for (auto* e : ends)
      if (e->end.rtc->isAlive()) next = std::min(next, e->end.timeout);
    std::vector<pollfd> fds;
    for (auto* e : ends) fds.push_back(pollfd{e->fd(), POLLIN, 0});
    const int64_t waitMs = std::clamp<int64_t>((next - now + 999'999) / 1'000'000, 0, 50);
    ::poll(fds.data(), fds.size(), static_cast<int>(waitMs));
    now = monotonicNow();
    for (size_t i = 0; i < ends.size(); ++i) {
      if (fds[i].revents & POLLIN) ends[i]->receive(now);
      if (ends[i]->end.timeout <= now && ends[i]->end.rtc->isAlive()) {
        if (auto r = ends[i]->end.rtc->handleTimeout(now); !r) ends[i]->end.errors.push_back(r.error());
      }
      ends[i]->drain();
    }
    tick();
  }
  return true;
}

}  // namespace talpontiq::rtc::testing
