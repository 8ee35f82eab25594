#pragma once
// Real UDP on 127.0.0.1 for tests and benchmarks, on the system's monotonic clock: a socket, and
// two bare transports (no SDP) wired to each other and driven from one thread.

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "protocol/rtc/transport/transport.h"

namespace talpontiq::rtc::testing {

Instant monotonicNow();

// A non-blocking UDP socket bound to a free port on 127.0.0.1, with buffers large enough for a
// keyframe's burst of datagrams.
class LoopbackSocket {
 public:
  LoopbackSocket();
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const SocketAddress& address() const { return address_; }

  // A full socket buffer loses the datagram, as the network would; only IPv4 destinations go out.
  void sendTo(const SocketAddress& to, std::span<const uint8_t> bytes) const;
  // Hands every datagram waiting on the socket to `handle`, with its source.
  void receiveAll(const std::function<void(const SocketAddress&, std::span<const uint8_t>)>& handle) const;

 private:
  int fd_ = -1;
  SocketAddress address_;
};

// A transport on its own socket.
struct TransportEnd {
  LoopbackSocket socket;
  std::unique_ptr<Transport> t;
  std::vector<TransportEvent> events;
  Instant timeout = 0;

  // Sends what the transport has queued, records its events and next timeout.
  void drain();
  // Feeds every waiting datagram to the transport.
  void receive();
  template <typename T>
  size_t count() const {
    size_t n = 0;
    for (const auto& e : events) n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
  }
};

// Creates both transports (the box ICE-lite and the DTLS client) and tells each about the other.
void wireTransports(TransportEnd& client, TransportEnd& box,
                    std::shared_ptr<const DtlsCertificate> clientCertificate = nullptr,
                    std::shared_ptr<const DtlsCertificate> boxCertificate = nullptr);
// Receives and fires timeouts until `done` holds or `within` nanoseconds pass; `tick` runs after
// every wake.
bool runTransports(
    TransportEnd& client, TransportEnd& box, const std::function<bool()>& done, int64_t within,
    const std::function<void()>& tick = [] {});

}  // namespace talpontiq::rtc::testing
