#pragma once
// A stand-in for the protocol library: its C entry points, backed by a scripted box. Statuses are
// set per entry point, events reach a session's callback from a thread of the double's own, and
// any blocking entry point can be held until the test releases it. One double per process.
// Built in variants that differ in the entry-point groups they provide.
//
// A program linked with the double is scripted through the environment: TLPQ_DOUBLE_CONTROL_FD
// names a descriptor of command lines ("abi N", "role N", "fingerprint T", "status <entry> N", "hold <entry>",
// "release <entry>", "emit <kind> [scopes= role= rec= countdown= flags= offer= expires= pcm=
// text= detail=]" for the latest session); the lines before "start" apply before the library
// answers anything. TLPQ_DOUBLE_CALLS_FD names a descriptor that receives one line per call.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tlpq.h"

namespace pontiq::testing {

// One event as the double's event thread hands it over. `pcm` empty gives a null pointer;
// `pcmLen`, when set, is the count passed whatever `pcm` holds.
struct DoubleEvent {
  uint32_t kind = 0;
  uint32_t scopes = 0;
  std::vector<int16_t> pcm;
  std::optional<size_t> pcmLen;
  std::optional<std::string> text;
  std::optional<std::string> detail;
  uint32_t rec = 0;
  uint32_t countdownS = 0;
  uint32_t flags = 0;
  uint32_t role = 0;
  uint64_t offer = 0;
  uint32_t expiresInS = 0;
};

// A screen unit the double accepted.
struct DoubleScreenUnit {
  int session = 0;
  std::vector<uint8_t> bytes;
  bool keyframe = false;
};

class LibraryDouble {
 public:
  static LibraryDouble& instance();

  // Back to the defaults: status 0 everywhere, role 1, version 1, nothing held, no calls recorded.
  // Sessions still open stay open.
  void reset();
  void setAbiVersion(uint32_t version);
  // The status an entry point answers, by its C name ("tlpq_connect", ...).
  void setStatus(std::string_view entry, tlpq_status status);
  void setRole(uint32_t role);
  // The text the box's fingerprint call answers (a spaced 32-digit print by default).
  void setFingerprint(std::string text);

  // Calls of the entry point wait until release(); waitHeld tells when one is waiting.
  void hold(std::string_view entry);
  void release(std::string_view entry);
  bool waitHeld(std::string_view entry, std::chrono::milliseconds bound);

  // Queues an event for the session's callback on the event thread; dropped once it is closed
  // (a pointer to a closed session may be passed).
  void emit(tlpq_session* session, DoubleEvent event);
  // Returns once every event queued so far has been handed over (or dropped).
  void flush();

  // An external key and a session made through the entry points, as the helper makes them.
  static tlpq_key* makeKey();
  static tlpq_session* connect(tlpq_event_callback callback, void* context,
                               uint32_t scopes = TLPQ_SCOPE_MIC | TLPQ_SCOPE_SPEAKER);

  // Entry points called so far, in order: "tlpq_connect", "tlpq_session_close #1", ...
  std::vector<std::string> calls() const;
  // Screen units accepted and the flag of every present call, in order, since the last reset.
  std::vector<DoubleScreenUnit> screenUnits() const;
  std::vector<bool> presentFlags() const;
  tlpq_session* lastSession() const;
  int sessionId(const tlpq_session* session) const;
  size_t openSessions() const;

 private:
  LibraryDouble() = default;
};

}  // namespace pontiq::testing
