#pragma once
// Two data-channel ends carried over DTLS (SCTP packets as application-data records) through
// a lossy in-memory link on virtual time, as the engine stacks them.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "base/testing/lossy_pipe.h"
#include "protocol/rtc/sctp/association.h"
#include "protocol/rtc/transport/dtls.h"

namespace talpontiq::rtc::sctp::testing {

struct DtlsEnd {
  DtlsEnd(Config sctp, int64_t now);
  std::shared_ptr<const DtlsCertificate> certificate;
  std::unique_ptr<DtlsEndpoint> dtls;
  std::unique_ptr<Association> association;
  std::deque<Event> events;
  bool dtlsFailed = false;
  uint64_t recordsRefused = 0;
  size_t largestDatagram = 0;
  uint64_t datagrams = 0;
  int64_t wake = Timeout::kNever;
};

class OverDtls {
 public:
  static constexpr int64_t kStart = 1'000'000'000'000;
  OverDtls(tal::base::testing::LinkConditions aToB, tal::base::testing::LinkConditions bToA);

  // Starts DTLS (a is the DTLS client); SCTP connects on both sides once DTLS is up.
  void start();
  bool runUntil(const std::function<bool()>& done, int64_t maxNanos);

  DtlsEnd a;
  DtlsEnd b;
  tal::base::testing::LossyPipe aToB;
  tal::base::testing::LossyPipe bToA;
  int64_t now = kStart;

 private:
  void settle();
  bool settle(DtlsEnd& e, tal::base::testing::LossyPipe& out);
  void advanceTo(int64_t t);
};

}  // namespace talpontiq::rtc::sctp::testing
