#include "protocol/rtc/testing/transport_pair.h"

#include <random>

namespace talpontiq::rtc::testing {
namespace {

RandomSource seeded(uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  return [rng](std::span<uint8_t> out) {
    for (auto& b : out) b = static_cast<uint8_t>((*rng)());
  };
}

}  // namespace

std::vector<IceState> TransportEndpoint::iceStates() const {
  std::vector<IceState> s;
  for (const auto& e : all<transport_event::IceStateChanged>()) s.push_back(e.state);
  return s;
}

TransportPair::TransportPair(TransportPairOptions options) : net_(options.conditions), now_(options.start) {
  TransportConfig clientConfig;
  TransportConfig boxConfig;
  boxConfig.ice.lite = true;
  client_.transport = std::move(*Transport::create(now_, clientConfig, seeded(options.seed)));
  box_.transport = std::move(*Transport::create(now_, boxConfig, seeded(options.seed + 1)));
  client_.address = *SocketAddress::parse("10.0.0.1:40000");
  box_.address = *SocketAddress::parse("10.0.0.2:50000");
  Transport& c = *client_.transport;
  Transport& b = *box_.transport;
  (void)c.addLocalCandidate(client_.address);
  (void)b.addLocalCandidate(box_.address);
  // What the offer and the answer carry.
  c.setRemoteCredentials(b.localCredentials());
  b.setRemoteCredentials(c.localCredentials());
  c.addRemoteCandidate(box_.address, b.localCandidates()[0].priority);
  Fingerprint boxFingerprint = b.localFingerprint();
  if (options.pinWrongFingerprint) boxFingerprint.bytes.back() ^= 1;
  c.setRemoteFingerprint(boxFingerprint);
  b.setRemoteFingerprint(c.localFingerprint());
  c.setDtlsRole(now_, options.boxIsDtlsServer ? DtlsRole::Client : DtlsRole::Server);
  b.setDtlsRole(now_, options.boxIsDtlsServer ? DtlsRole::Server : DtlsRole::Client);
  drain(client_);
  drain(box_);
}

void TransportPair::drain(TransportEndpoint& e) {
  while (true) {
    auto out = e.transport->pollOutput();
    if (auto* d = std::get_if<Datagram>(&out)) {
      net_.send(now_, std::move(*d));
    } else if (auto* ev = std::get_if<TransportEvent>(&out)) {
      e.events.push_back(std::move(*ev));
      if (handler_) handler_(e, e.events.back());
    } else {
      e.timeout = std::get<TransportTimeout>(out).at;
      return;
    }
  }
}

TransportEndpoint* TransportPair::owner(const SocketAddress& a) {
  if (a == client_.address) return &client_;
  if (a == box_.address) return &box_;
  return nullptr;
}

void TransportPair::runUntil(Instant until, const std::function<bool()>& done) {
  while (!done()) {
    Instant next = std::min(client_.timeout, box_.timeout);
    if (auto d = net_.nextDelivery()) next = std::min(next, *d);
    if (next > until) break;
    now_ = std::max(now_, next);
    for (auto& d : net_.deliver(now_)) {
      if (TransportEndpoint* e = owner(d.destination)) {
        e->transport->handleInput(now_, d);
        drain(*e);
      }
    }
    for (TransportEndpoint* e : {&client_, &box_}) {
      if (e->timeout <= now_) {
        e->transport->handleTimeout(now_);
        drain(*e);
      }
    }
  }
  if (!done()) now_ = std::max(now_, until);
}

bool TransportPair::connect(int64_t within) {
  runUntil(now_ + within, [this] { return client_.connected() && box_.connected(); });
  return client_.connected() && box_.connected();
}

}  // namespace talpontiq::rtc::testing
