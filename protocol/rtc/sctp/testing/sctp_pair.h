#pragma once
// Two associations joined by a lossy in-memory link on virtual time, for tests, the fuzzer and
// the benchmark. Several pairs can be stepped together on one clock.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/testing/lossy_pipe.h"
#include "protocol/rtc/sctp/association.h"

namespace talpontiq::rtc::sctp::testing {

struct Endpoint {
  std::unique_ptr<Association> association;
  std::deque<Event> events;
  int64_t wake = Timeout::kNever;
  size_t largestPacket = 0;
  uint64_t packetsSent = 0;
  // When set, sees every packet this side sends before the link does.
  std::function<void(const std::vector<uint8_t>&)> tap;
  // When set, may rewrite each packet this side sends, or drop it (false), before the link.
  std::function<bool(std::vector<uint8_t>&)> filter;
};

class SctpPair {
 public:
  static constexpr int64_t kStart = 1'000'000'000'000;

  SctpPair(tal::base::testing::LinkConditions aToB, tal::base::testing::LinkConditions bToA, int64_t start = kStart,
           Config a = clientConfig(), Config b = serverConfig());

  static Config clientConfig();
  static Config serverConfig();

  // Both sides connect at the current instant.
  void connect();
  // Moves what both sides want to send onto the links and their events into their queues.
  void flush();
  // The earliest instant a packet arrives or a side wants to wake.
  int64_t nextDue() const;
  // Delivers what is due at t (>= now) and fires due timeouts; then flushes.
  void advanceTo(int64_t t);
  void step() { advanceTo(nextDue()); }
  // Steps until done() holds or maxNanos of virtual time have passed; gives done().
  bool runUntil(const std::function<bool()>& done, int64_t maxNanos);

  Endpoint a;
  Endpoint b;
  tal::base::testing::LossyPipe aToB;
  tal::base::testing::LossyPipe bToA;
  int64_t now;

 private:
  void flush(Endpoint& e, tal::base::testing::LossyPipe& out);
};

// Steps several pairs on one clock until done() holds or maxNanos have passed.
bool runTogether(const std::vector<SctpPair*>& pairs, const std::function<bool()>& done, int64_t maxNanos);

}  // namespace talpontiq::rtc::sctp::testing
