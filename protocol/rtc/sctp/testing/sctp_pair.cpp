#include "protocol/rtc/sctp/testing/sctp_pair.h"

#include <algorithm>
#include <stdexcept>

namespace talpontiq::rtc::sctp::testing {

using tal::base::testing::LinkConditions;
using tal::base::testing::LossyPipe;

Config SctpPair::clientConfig() {
  Config c;
  c.role = Role::Client;
  return c;
}

Config SctpPair::serverConfig() {
  Config c;
  c.role = Role::Server;
  return c;
}

SctpPair::SctpPair(LinkConditions aToBConditions, LinkConditions bToAConditions, int64_t start, Config ca, Config cb)
    : aToB(aToBConditions), bToA(bToAConditions), now(start) {
  auto x = Association::create(ca, now);
  auto y = Association::create(cb, now);
  if (!x || !y) throw std::runtime_error("association could not be created");
  a.association = std::move(*x);
  b.association = std::move(*y);
}

void SctpPair::connect() {
  (void)a.association->connect(now);
  (void)b.association->connect(now);
  flush();
}

void SctpPair::flush(Endpoint& e, LossyPipe& out) {
  for (;;) {
    Output o = e.association->pollOutput();
    if (auto* t = std::get_if<Timeout>(&o)) {
      e.wake = t->at;
      return;
    }
    if (auto* tx = std::get_if<Transmit>(&o)) {
      e.largestPacket = std::max(e.largestPacket, tx->packet.size());
      ++e.packetsSent;
      if (e.tap) e.tap(tx->packet);
      if (e.filter && !e.filter(tx->packet)) continue;
      out.send(now, std::move(tx->packet));
      continue;
    }
    e.events.push_back(std::move(std::get<Event>(o)));
  }
}

void SctpPair::flush() {
  // Output of one side can come from the other side's calls (one stack underneath), so both
  // are polled until neither has anything left.
  flush(a, aToB);
  flush(b, bToA);
  flush(a, aToB);
}

int64_t SctpPair::nextDue() const {
  int64_t t = std::min(a.wake, b.wake);
  for (int64_t d : {aToB.nextDelivery(), bToA.nextDelivery()})
    if (d >= 0) t = std::min(t, d);
  return t;
}

void SctpPair::advanceTo(int64_t t) {
  if (t == Timeout::kNever) return;
  now = std::max(now, t);
  for (auto& p : aToB.receive(now)) b.association->handleInput(now, p);
  for (auto& p : bToA.receive(now)) a.association->handleInput(now, p);
  if (a.wake <= now) a.association->handleTimeout(now);
  if (b.wake <= now) b.association->handleTimeout(now);
  flush();
}

bool SctpPair::runUntil(const std::function<bool()>& done, int64_t maxNanos) {
  return runTogether({this}, done, maxNanos);
}

bool runTogether(const std::vector<SctpPair*>& pairs, const std::function<bool()>& done, int64_t maxNanos) {
  if (pairs.empty()) return done();
  for (auto* p : pairs) p->flush();  // what calls since the last step produced
  int64_t now = pairs.front()->now;
  for (auto* p : pairs) now = std::max(now, p->now);
  const int64_t deadline = now + maxNanos;
  while (!done()) {
    int64_t t = Timeout::kNever;
    for (auto* p : pairs) t = std::min(t, p->nextDue());
    if (t == Timeout::kNever || t > deadline) return done();
    t = std::max(t, now);
    for (auto* p : pairs) p->advanceTo(t);
    now = t;
  }
  return true;
}

}  // namespace talpontiq::rtc::sctp::testing
