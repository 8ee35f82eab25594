#pragma once
// Engines on real UDP sockets bound to loopback, driven on the system's monotonic clock from
// one thread: each engine's datagrams go out on its socket, what arrives is handed back in.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "protocol/rtc/engine/testing/engine_pair.h"
#include "protocol/rtc/testing/loopback.h"

namespace talpontiq::rtc::testing {

class UdpEnd {
 public:
  // Binds a socket to 127.0.0.1 on a free port; `address` holds it (empty on failure).
  UdpEnd();
  UdpEnd(const UdpEnd&) = delete;
  UdpEnd& operator=(const UdpEnd&) = delete;

  bool ok() const { return socket_.ok(); }
  int fd() const { return socket_.fd(); }
  EngineEnd end;

  // Sends what the engine has queued, records its events and next timeout.
  void drain();
  // Reads every datagram waiting on the socket into the engine.
  void receive(Instant now);

 private:
  LoopbackSocket socket_;
};

// Runs the ends until `done` holds or `within` nanoseconds pass; calls `tick` after every wake.
bool runUdp(
    const std::vector<UdpEnd*>& ends, const std::function<bool()>& done, int64_t within,
    const std::function<void()>& tick = [] {});

}  // namespace talpontiq::rtc::testing
