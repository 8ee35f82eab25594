#pragma once
// The box's half of the handshake checks: a client's signed hello, a grant renewal, the box's
// signed welcome, and the box-wide state they read and change (epoch, time floor, fences on
// ended holds, the replay cache). Sans-I/O: the caller passes the time and owns the state.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/core/error.h"
#include "protocol/core/keys.h"
#include "protocol/core/messages.h"
#include "protocol/core/payloads.h"
#include "protocol/core/replay.h"

namespace talpontiq::core::verify {

using cbor::Bytes;
using cbor::ByteView;
using error::Error;
using messages::ByeReason;

inline constexpr size_t kMaxFences = 64;

// The box's identity and policy.
struct BoxConfig {
  std::string box_id;
  Bytes box_cert;  // the signed box certificate, copied into every welcome
  keys::TrustedCloudKeys trusted;
  keys::BoxIdentity identity;
  keys::Fingerprint box_fp;  // of the identity's public key
  uint64_t skew = 0;
  uint64_t hello_timeout = 0;
  uint64_t connect_timeout = 0;
  uint64_t max_grant_lifetime = 0;
  uint64_t max_offline_cap = 0;
  messages::ScopeSet scopes;
};

struct Fence {
  uint64_t until = 0;  // in force while until >= the effective time
  ByeReason reason;
};

// Box-wide state shared by all sessions of a box.
struct BoxState {
  explicit BoxState(size_t replay_capacity, uint64_t initial_epoch = 0, uint64_t initial_floor = 0)
      : epoch(initial_epoch), time_floor(initial_floor), replay(replay_capacity) {}

  std::optional<uint64_t> fence_all;  // while set and not passed, every grant is refused
  uint64_t epoch = 0;                 // the lowest grant epoch still accepted; only rises
  uint64_t time_floor = 0;            // the box never treats the time as earlier; only rises
  replay::ReplayCache replay;
  std::map<std::string, Fence, std::less<>> fences;

  // The later of the time floor and now.
  uint64_t effective(uint64_t now) const { return now > time_floor ? now : time_floor; }

  // Fences a hold (keeping an earlier reason), sweeps passed fences and forgets the hold's nonces;
  // beyond 64 fences everything is fenced instead.
  void fence_hold(std::string_view hold_id, ByeReason reason, uint64_t until, uint64_t now);
  // Raises the epoch and forgets nonces of older epochs; true when it rose.
  bool advance_epoch(uint64_t e);
  bool raise_time_floor(uint64_t t);
  // The reason a hold is refused at now, counting the box-wide fence (as revoked).
  std::optional<ByeReason> fenced(std::string_view hold_id, uint64_t now) const;
  // The per-hold fence alone, at exactly this now.
  std::optional<ByeReason> fence_of(std::string_view hold_id, uint64_t now) const;
};

struct VerifiedHello {
  messages::HoldGrant grant;
  messages::Fp32 dtls_fp{};
  messages::Nonce16 nonce_c{};
  messages::PublicKey65 client_pub{};
};

struct RenewResult {
  messages::HoldGrant grant;
  messages::ScopeSet granted;
};

struct BuiltWelcome {
  Bytes bytes;
  messages::ScopeSet granted;
};

// The box-specific checks of a grant whose signature was already checked; now is the
// effective time.
std::expected<void, Error> check_grant_for_box(const BoxConfig& config, const messages::HoldGrant& grant,
                                               const BoxState& state, uint64_t now);
std::expected<VerifiedHello, Error> verify_hello(const BoxConfig& config, BoxState& state, uint64_t now,
                                                 ByteView hello);
std::expected<RenewResult, Error> verify_renew(const BoxConfig& config, BoxState& state, uint64_t now,
                                               const messages::HoldGrant& current, messages::ScopeSet current_granted,
                                               ByteView renew);
BuiltWelcome build_welcome(const BoxConfig& config, const VerifiedHello& hello, const messages::Fp32& box_dtls_fp,
                           const messages::Nonce16& nonce_b);

}  // namespace talpontiq::core::verify
