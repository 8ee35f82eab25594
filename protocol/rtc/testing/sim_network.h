#pragma once
// An in-process UDP network on virtual time for engine tests: datagrams are routed by their
// destination address, and every directed link (source → destination) is a seeded lossy pipe
// with its own conditions (loss, duplication, reordering, delay), which can also be cut.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/testing/lossy_pipe.h"
#include "protocol/rtc/transport/transport.h"

namespace talpontiq::rtc::testing {

using tal::base::testing::LinkConditions;

class SimNetwork {
 public:
  explicit SimNetwork(LinkConditions defaults = {}) : defaults_(defaults) {}

  // Conditions for links created from now on, and for one directed link.
  void setDefaultConditions(const LinkConditions& c) { defaults_ = c; }
  void setConditions(const SocketAddress& from, const SocketAddress& to, const LinkConditions& c);
  // Cutting drops everything sent from now on in that direction; datagrams in flight still arrive.
  void setCut(const SocketAddress& from, const SocketAddress& to, bool cut);
  // Cuts or restores every link, present and future.
  void setCutAll(bool cut);

  void send(Instant now, Datagram d);
  // Earliest delivery among all links, if anything is in flight.
  std::optional<Instant> nextDelivery() const;
  // Every datagram due at or before `now`, ordered by link then by delivery within the link.
  std::vector<Datagram> deliver(Instant now);

  uint64_t sent() const { return sent_; }
  uint64_t dropped() const;

 private:
  using Key = std::pair<SocketAddress, SocketAddress>;
  tal::base::testing::LossyPipe& link(const SocketAddress& from, const SocketAddress& to);

  LinkConditions defaults_;
  std::map<Key, tal::base::testing::LossyPipe> links_;
  bool cutAll_ = false;
  uint64_t sent_ = 0;
  uint64_t nextSeed_ = 0;
};

}  // namespace talpontiq::rtc::testing
