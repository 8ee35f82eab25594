#pragma once
// The box's per-client session logic without I/O: one input at a time (hello, the DTLS
// fingerprint seen, a renewal, an end of the hold, a tick, the end of the transport), the grant
// judged against the box-wide state on every step, and a list of actions back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/core/box.h"
#include "protocol/core/error.h"
#include "protocol/core/payloads.h"

namespace talpontiq::core::session {

enum class Phase : uint8_t { AwaitHello, Verified, Live, Closed };
std::string_view as_str(Phase p);

struct Hold {
  messages::HoldGrant grant;
  messages::Fp32 dtls_fp{};  // the client's DTLS certificate fingerprint from its hello
  messages::ScopeSet granted;
};

struct Input {
  struct Hello {
    messages::Nonce16 nonce_b{};
    cbor::Bytes hello;
  };
  struct PeerFingerprint {
    messages::Fp32 fingerprint{};
  };
  struct Renew {
    cbor::Bytes message;
  };
  struct PeerBye {};
  struct Revoke {};
  struct Release {};
  struct Tick {
    uint64_t epoch = 0;  // the box's latest known grant epoch
  };
  struct Offline {
    bool offline = false;
  };
  struct TransportClosed {};

  using Variant = std::variant<Hello, PeerFingerprint, Renew, PeerBye, Revoke, Release, Tick, Offline, TransportClosed>;
  Variant value;

  template <class T>
  Input(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
};

struct Action {
  struct Send {
    bool data_channel = false;  // else a signal
    cbor::Bytes bytes;
  };
  struct Verified {
    messages::Fp32 dtls_fp{};
  };
  struct Live {
    messages::ScopeSet granted;
  };
  struct Narrowed {
    messages::ScopeSet granted;
  };
  struct EpochAdvanced {
    uint64_t epoch = 0;
  };
  struct HoldEnded {
    std::string hold_id;
  };
  struct Closed {
    CloseReason reason;
  };

  using Variant = std::variant<Send, Verified, Live, Narrowed, EpochAdvanced, HoldEnded, Closed>;
  Variant value;

  template <class T>
  Action(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
};

class BoxSession {
 public:
  // now_unix: the wall clock at creation; box_dtls_fp: the box's own DTLS certificate fingerprint.
  BoxSession(uint64_t now_unix, const messages::Fp32& box_dtls_fp);

  // Never fails: every refusal becomes actions. The state is the box's, shared by its sessions.
  std::vector<Action> handle(const verify::BoxConfig& config, verify::BoxState& state, uint64_t now_unix, Input input);

  Phase phase() const;
  // In Verified and Live.
  std::optional<std::string_view> hold_id() const;
  // The hold (grant, the client's DTLS fingerprint, granted set) in Verified and Live; read-only.
  const Hold* hold_view() const;
  uint64_t clock() const { return clock_; }
  std::optional<CloseReason> close_reason() const;

 private:
  struct AwaitHello {
    uint64_t since;
  };
  struct VerifiedState {
    Hold hold;
    uint64_t since;
  };
  struct LiveState {
    Hold hold;
  };
  struct ClosedState {
    CloseReason reason;
  };

  std::optional<CloseReason> guard(const verify::BoxConfig& config, const verify::BoxState& state) const;
  void close(CloseReason reason, std::vector<Action>& out);
  void end_hold(const verify::BoxConfig& config, verify::BoxState& state, CloseReason reason, std::vector<Action>& out);
  void handle_input(const verify::BoxConfig& config, verify::BoxState& state, Input::Variant& input,
                    std::vector<Action>& out);
  Hold* hold();

  std::variant<AwaitHello, VerifiedState, LiveState, ClosedState> phase_;
  messages::Fp32 box_dtls_fp_;
  uint64_t clock_;
  uint64_t last_unix_;
  bool offline_ = false;
};

}  // namespace talpontiq::core::session
