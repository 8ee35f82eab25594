#include "protocol/core/box.h"

#include <limits>

#include "protocol/core/cose.h"
#include "protocol/core/detail/crypto_util.h"
#include "protocol/core/detail/p256.h"
#include "protocol/core/verify.h"

namespace talpontiq::core::verify {

using error::ErrorCode;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

std::unexpected<Error> fail(ErrorCode c, std::optional<uint64_t> retry = std::nullopt) {
  return std::unexpected(Error{c, retry});
}

}  // namespace

void BoxState::fence_hold(std::string_view hold_id, ByeReason reason, uint64_t until, uint64_t now) {
  const uint64_t t = effective(now);
  std::erase_if(fences, [&](const auto& f) { return f.second.until < t; });
  if (fence_all && *fence_all < t) fence_all.reset();
  replay.remove_if([&](const replay::Slot& s) { return s.hold_id == hold_id; });
  if (auto it = fences.find(hold_id); it != fences.end()) {
    it->second.until = std::max(it->second.until, until);
    return;
  }
  if (fences.size() >= kMaxFences) {
    fence_all = fence_all ? std::max(*fence_all, until) : until;
    return;
  }
  fences.emplace(std::string(hold_id), Fence{until, reason});
}

bool BoxState::advance_epoch(uint64_t e) {
  if (e <= epoch) return false;
  epoch = e;
  replay.remove_if([&](const replay::Slot& s) { return s.epoch < e; });
  return true;
}

bool BoxState::raise_time_floor(uint64_t t) {
  if (t <= time_floor) return false;
  time_floor = t;
  return true;
}

std::optional<ByeReason> BoxState::fence_of(std::string_view hold_id, uint64_t now) const {
  auto it = fences.find(hold_id);
  if (it != fences.end() && it->second.until >= now) return it->second.reason;
  return std::nullopt;
}

std::optional<ByeReason> BoxState::fenced(std::string_view hold_id, uint64_t now) const {
  const uint64_t t = effective(now);
  if (fence_all && *fence_all >= t) return ByeReason::Revoked;
  return fence_of(hold_id, t);
}

std::expected<void, Error> check_grant_for_box(const BoxConfig& config, const messages::HoldGrant& grant,
                                               const BoxState& state, uint64_t now) {
  const uint64_t lifetime = grant.exp >= grant.iat ? grant.exp - grant.iat : 0;
  if (lifetime > config.max_grant_lifetime) return fail(ErrorCode::GrantInvalid);
  if (grant.offline_cap && *grant.offline_cap > config.max_offline_cap) return fail(ErrorCode::GrantInvalid);
  if (!detail::equal_ct(grant.box_fp, config.box_fp.bytes())) return fail(ErrorCode::WrongBox);
  if (grant.box_id != config.box_id) return fail(ErrorCode::WrongBox);
  if (now > sat_add(grant.exp, config.skew)) return fail(ErrorCode::GrantExpired);
  if (grant.epoch < state.epoch) return fail(ErrorCode::EpochStale);
  if (state.fence_of(grant.hold_id, now)) return fail(ErrorCode::GrantInvalid);
  if (state.fence_all && *state.fence_all >= now) {
    return fail(ErrorCode::Busy, sat_add(*state.fence_all - now, 1));
  }
  return {};
}

std::expected<VerifiedHello, Error> verify_hello(const BoxConfig& config, BoxState& state, uint64_t now,
                                                 ByteView hello) {
  const uint64_t t = state.effective(now);
  auto s = cose::parse(hello, cose::Algorithm::ES256, cose::kHelloType);
  if (!s) {
    return fail(s.error() == cbor::DecodeError::UnsupportedVersion ? ErrorCode(ErrorCode::Version)
                                                                   : ErrorCode(ErrorCode::ClientSig));
  }
  auto h = messages::Hello::from_payload(std::move(s->fields), s->payload);
  if (!h) return fail(ErrorCode::ClientSig);
  auto grant = verify_grant(config.trusted, h->grant);
  if (!grant) return std::unexpected(grant.error());
  if (auto ok = check_grant_for_box(config, *grant, state, t); !ok) return std::unexpected(ok.error());
  // The client key: named by the grant and the header, a valid point, and the signer.
  const auto fp = keys::Fingerprint::of(h->client_pub);
  if (!detail::equal_ct(fp.bytes(), grant->client_fp)) return fail(ErrorCode::ClientSig);
  if (s->kid.size() != 32 || !detail::equal_ct(s->kid, fp.bytes())) {
    return fail(ErrorCode::ClientSig);
  }
  if (!detail::p256_valid_public(h->client_pub)) return fail(ErrorCode::ClientSig);
  if (!cose::verify_es256(*s, h->client_pub)) return fail(ErrorCode::ClientSig);
  const uint64_t distance = h->ts > t ? h->ts - t : t - h->ts;
  if (distance > config.skew) return fail(ErrorCode::ClientSig);
  // The epoch rises even when the replay cache then refuses the hello.
  state.advance_epoch(grant->epoch);
  const uint64_t expires = sat_add(std::min(h->ts, grant->exp), config.skew);
  if (auto ok = state.replay.check_and_insert({grant->hold_id, fp, h->nonce_c, grant->epoch, expires}, t); !ok) {
    return std::unexpected(ok.error());
  }
  state.raise_time_floor(grant->iat);
  return VerifiedHello{std::move(*grant), h->dtls_fp, h->nonce_c, h->client_pub};
}

std::expected<RenewResult, Error> verify_renew(const BoxConfig& config, BoxState& state, uint64_t now,
                                               const messages::HoldGrant& current, messages::ScopeSet current_granted,
                                               ByteView renew) {
  const uint64_t t = state.effective(now);
  auto r = messages::Renew::decode(renew);
  if (!r) {
    return fail(r.error() == cbor::DecodeError::UnsupportedVersion ? ErrorCode(ErrorCode::Version)
                                                                   : ErrorCode(ErrorCode::GrantInvalid));
  }
  auto grant = verify_grant(config.trusted, r->grant);
  if (!grant) return std::unexpected(grant.error());
  if (auto ok = check_grant_for_box(config, *grant, state, t); !ok) return std::unexpected(ok.error());
  if (grant->hold_id != current.hold_id || !detail::equal_ct(grant->box_fp, current.box_fp) ||
      !detail::equal_ct(grant->client_fp, current.client_fp)) {
    return fail(ErrorCode::GrantInvalid);
  }
  if (grant->role != current.role) return fail(ErrorCode::GrantInvalid);
  if (grant->epoch < current.epoch) return fail(ErrorCode::EpochStale);
  if (!grant->scopes.is_subset_of(current.scopes) || grant->context != current.context) return fail(ErrorCode::Scope);
  state.advance_epoch(grant->epoch);
  state.raise_time_floor(grant->iat);
  const messages::ScopeSet granted = grant->scopes & current_granted;
  return RenewResult{std::move(*grant), granted};
}

BuiltWelcome build_welcome(const BoxConfig& config, const VerifiedHello& hello, const messages::Fp32& box_dtls_fp,
                           const messages::Nonce16& nonce_b) {
  const messages::ScopeSet granted = config.scopes & hello.grant.scopes;
  messages::Welcome w;
  w.box_cert = config.box_cert;
  w.dtls_fp = box_dtls_fp;
  w.nonce_c = hello.nonce_c;
  w.nonce_b = nonce_b;
  w.hold_id = hello.grant.hold_id;
  w.client_fp = hello.grant.client_fp;
  w.granted = granted;
  return BuiltWelcome{config.identity.sign_welcome(w), granted};
}

}  // namespace talpontiq::core::verify
