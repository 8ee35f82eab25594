#include "protocol/rtc/sctp/testing/over_dtls.h"

#include <algorithm>

namespace talpontiq::rtc::sctp::testing {

using tal::base::testing::LinkConditions;
using tal::base::testing::LossyPipe;

DtlsEnd::DtlsEnd(Config sctp, int64_t now)
    : certificate(DtlsCertificate::generate()),
      dtls(std::make_unique<DtlsEndpoint>(certificate, DtlsConfig{})),
      association(std::move(*Association::create(sctp, now))) {}

namespace {
Config role(Role r) {
  Config c;
  c.role = r;
  return c;
}
}  // namespace

OverDtls::OverDtls(LinkConditions ab, LinkConditions ba)
    : a(role(Role::Client), kStart), b(role(Role::Server), kStart), aToB(ab), bToA(ba) {
  a.dtls->setRemoteFingerprint(b.certificate->fingerprint());
  b.dtls->setRemoteFingerprint(a.certificate->fingerprint());
}

void OverDtls::start() {
  (void)b.dtls->start(now, DtlsRole::Server);
  (void)a.dtls->start(now, DtlsRole::Client);
  settle();
}

bool OverDtls::settle(DtlsEnd& e, LossyPipe& out) {
  bool moved = false;
  while (auto ev = e.dtls->pollEvent()) {
    moved = true;
    if (std::holds_alternative<dtls_event::Connected>(*ev)) {
      (void)e.association->connect(now);
    } else if (auto* d = std::get_if<dtls_event::Data>(&*ev)) {
      e.association->handleInput(now, d->bytes);
    } else {
      e.dtlsFailed = true;
    }
  }
  for (;;) {
    Output o = e.association->pollOutput();
    if (auto* t = std::get_if<Timeout>(&o)) {
      e.wake = t->at;
      break;
    }
    moved = true;
    if (auto* tx = std::get_if<Transmit>(&o)) {
      if (!e.dtls->send(tx->packet)) ++e.recordsRefused;
    } else {
      e.events.push_back(std::move(std::get<Event>(o)));
    }
  }
  while (auto d = e.dtls->pollTransmit()) {
    moved = true;
    e.largestDatagram = std::max(e.largestDatagram, d->size());
    ++e.datagrams;
    out.send(now, std::move(*d));
  }
  return moved;
}

void OverDtls::settle() {
  bool moved = true;
  while (moved) {
    moved = settle(a, aToB);
    moved = settle(b, bToA) || moved;
  }
}

void OverDtls::advanceTo(int64_t t) {
  now = std::max(now, t);
  for (auto& d : aToB.receive(now)) b.dtls->handleDatagram(now, d);
  for (auto& d : bToA.receive(now)) a.dtls->handleDatagram(now, d);
  for (DtlsEnd* e : {&a, &b}) {
    if (auto t2 = e->dtls->nextTimeout(); t2 && *t2 <= now) e->dtls->handleTimeout(now);
    if (e->wake <= now) e->association->handleTimeout(now);
  }
  settle();
}

bool OverDtls::runUntil(const std::function<bool()>& done, int64_t maxNanos) {
  const int64_t deadline = now + maxNanos;
  while (!done()) {
    int64_t t = std::min(a.wake, b.wake);
    for (int64_t d : {aToB.nextDelivery(), bToA.nextDelivery()})
      if (d >= 0) t = std::min(t, d);
    for (DtlsEnd* e : {&a, &b})
      if (auto t2 = e->dtls->nextTimeout()) t = std::min(t, *t2);
    if (t == Timeout::kNever || t > deadline) return done();
    advanceTo(t);
  }
  return true;
}

}  // namespace talpontiq::rtc::sctp::testing
