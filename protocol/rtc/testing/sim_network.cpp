#include "protocol/rtc/testing/sim_network.h"

namespace talpontiq::rtc::testing {

tal::base::testing::LossyPipe& SimNetwork::link(const SocketAddress& from, const SocketAddress& to) {
  auto it = links_.find(Key{from, to});
  if (it == links_.end()) {
    LinkConditions c = defaults_;
    c.seed = defaults_.seed + nextSeed_++;  // each direction draws its own losses
    it = links_.emplace(Key{from, to}, tal::base::testing::LossyPipe(c)).first;
    it->second.setCut(cutAll_);
  }
  return it->second;
}

void SimNetwork::setConditions(const SocketAddress& from, const SocketAddress& to, const LinkConditions& c) {
  link(from, to).setConditions(c);
}

void SimNetwork::setCut(const SocketAddress& from, const SocketAddress& to, bool cut) {
  link(from, to).setCut(cut);
}

void SimNetwork::setCutAll(bool cut) {
  cutAll_ = cut;
  for (auto& [key, pipe] : links_) pipe.setCut(cut);
}

void SimNetwork::send(Instant now, Datagram d) {
  ++sent_;
  // The pipe carries bytes only; the link itself remembers who is talking to whom.
  link(d.source, d.destination).send(now, std::move(d.contents));
}

std::optional<Instant> SimNetwork::nextDelivery() const {
  std::optional<Instant> next;
  for (const auto& [key, pipe] : links_) {
    const int64_t t = pipe.nextDelivery();
    if (t >= 0 && (!next || t < *next)) next = t;
  }
  return next;
}

std::vector<Datagram> SimNetwork::deliver(Instant now) {
  std::vector<Datagram> due;
  for (auto& [key, pipe] : links_) {
    for (auto& bytes : pipe.receive(now)) due.push_back(Datagram{key.first, key.second, std::move(bytes)});
  }
  return due;
}

uint64_t SimNetwork::dropped() const {
  uint64_t n = 0;
  for (const auto& [key, pipe] : links_) n += pipe.dropped();
  return n;
}

}  // namespace talpontiq::rtc::testing
