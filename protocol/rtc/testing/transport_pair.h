#pragma once
// Two transports on a simulated network, driven on virtual time, as the engine's two sides use
// them: the client (full ICE, controlling, DTLS server) and the box (ICE-lite, DTLS client;
// the DTLS roles can be swapped).
// Tests of the layers above the transport (media, data channel) build on it.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "protocol/rtc/testing/sim_network.h"
#include "protocol/rtc/transport/transport.h"

namespace talpontiq::rtc::testing {

struct TransportEndpoint {
  std::unique_ptr<Transport> transport;
  SocketAddress address;
  std::vector<TransportEvent> events;  // everything the transport reported, in order
  Instant timeout = 0;

  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
  }
  std::vector<IceState> iceStates() const;
  bool connected() const { return !all<transport_event::Connected>().empty(); }
};

struct TransportPairOptions {
  LinkConditions conditions;
  bool pinWrongFingerprint = false;  // the client expects another certificate than the box's
  bool boxIsDtlsServer = false;      // the other way round from the usual answer
  uint64_t seed = 1;
  Instant start = 1'000'000'000'000;
};

class TransportPair {
 public:
  explicit TransportPair(TransportPairOptions options = {});

  SimNetwork& network() { return net_; }
  TransportEndpoint& client() { return client_; }
  TransportEndpoint& box() { return box_; }
  Instant now() const { return now_; }

  // Sends what the endpoint has queued and records its events and next timeout; call it after
  // any direct call into an endpoint's transport.
  void drain(TransportEndpoint& e);
  // Delivers datagrams and fires timeouts until `until` or until `done` holds.
  void runUntil(
      Instant until, const std::function<bool()>& done = [] { return false; });
  // Runs until both sides report connected; false when `within` passes first.
  bool connect(int64_t within = 20'000'000'000);
  // Calls `handler` for every event an endpoint reports from now on, as it is reported (events
  // are still recorded).
  void onEvent(std::function<void(TransportEndpoint&, const TransportEvent&)> handler) {
    handler_ = std::move(handler);
  }

 private:
  TransportEndpoint* owner(const SocketAddress& a);

  SimNetwork net_;
  TransportEndpoint client_;
  TransportEndpoint box_;
  Instant now_;
  std::function<void(TransportEndpoint&, const TransportEvent&)> handler_;
};

}  // namespace talpontiq::rtc::testing
