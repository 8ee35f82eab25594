#include "protocol/core/box_session.h"

#include <iterator>
#include <limits>

#include "protocol/core/messages.h"

namespace talpontiq::core::session {

using messages::ByeReason;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}
uint64_t sat_sub(uint64_t a, uint64_t b) {
  return a > b ? a - b : 0;
}

CloseReason from_bye(ByeReason r) {
  switch (r) {
    case ByeReason::Released:
      return CloseReason::Released;
    case ByeReason::Revoked:
      return CloseReason::Revoked;
    case ByeReason::Expired:
      return CloseReason::Expired;
    case ByeReason::Superseded:
      break;
  }
  return CloseReason::Superseded;
}

std::optional<ByeReason> bye_of(CloseReason r) {
  switch (r.kind()) {
    case CloseReason::Released:
      return ByeReason::Released;
    case CloseReason::Revoked:
      return ByeReason::Revoked;
    case CloseReason::Expired:
      return ByeReason::Expired;
    case CloseReason::Superseded:
      return ByeReason::Superseded;
    default:
      return std::nullopt;
  }
}

cbor::Bytes error_message(const error::Error& e) {
  return messages::ErrorMessage{e.code, e.retry_after}.encode();
}

}  // namespace

std::string_view as_str(Phase p) {
  switch (p) {
    case Phase::AwaitHello:
      return "AwaitHello";
    case Phase::Verified:
      return "Verified";
    case Phase::Live:
      return "Live";
    case Phase::Closed:
      break;
  }
  return "Closed";
}

BoxSession::BoxSession(uint64_t now_unix, const messages::Fp32& box_dtls_fp)
    : phase_(AwaitHello{now_unix}), box_dtls_fp_(box_dtls_fp), clock_(now_unix), last_unix_(now_unix) {}

Phase BoxSession::phase() const {
  return static_cast<Phase>(phase_.index());
}

std::optional<std::string_view> BoxSession::hold_id() const {
  if (auto* v = std::get_if<VerifiedState>(&phase_)) return v->hold.grant.hold_id;
  if (auto* l = std::get_if<LiveState>(&phase_)) return l->hold.grant.hold_id;
  return std::nullopt;
}

std::optional<CloseReason> BoxSession::close_reason() const {
  if (auto* c = std::get_if<ClosedState>(&phase_)) return c->reason;
  return std::nullopt;
}

const Hold* BoxSession::hold_view() const {
  if (const auto* v = std::get_if<VerifiedState>(&phase_)) return &v->hold;
  if (const auto* l = std::get_if<LiveState>(&phase_)) return &l->hold;
  return nullptr;
}

Hold* BoxSession::hold() {
  if (auto* v = std::get_if<VerifiedState>(&phase_)) return &v->hold;
  if (auto* l = std::get_if<LiveState>(&phase_)) return &l->hold;
  return nullptr;
}

std::optional<CloseReason> BoxSession::guard(const verify::BoxConfig& config, const verify::BoxState& state) const {
  const uint64_t now = state.effective(clock_);
  if (auto* a = std::get_if<AwaitHello>(&phase_)) {
    if (sat_sub(clock_, a->since) >= config.hello_timeout) return CloseReason::HelloTimeout;
    return std::nullopt;
  }
  const Hold* h = nullptr;
  if (auto* v = std::get_if<VerifiedState>(&phase_)) h = &v->hold;
  if (auto* l = std::get_if<LiveState>(&phase_)) h = &l->hold;
  if (!h) return std::nullopt;
  const auto& g = h->grant;
  if (g.epoch < state.epoch) return CloseReason::Superseded;
  if (state.fence_all && *state.fence_all >= now) return CloseReason::Revoked;
  if (auto reason = state.fence_of(g.hold_id, now)) return from_bye(*reason);
  uint64_t deadline = sat_add(g.exp, config.skew);
  if (std::holds_alternative<LiveState>(phase_) && offline_ && g.offline_cap) {
    deadline = sat_add(deadline, *g.offline_cap);
  }
  if (now > deadline) return CloseReason::Expired;
  if (auto* v = std::get_if<VerifiedState>(&phase_)) {
    if (sat_sub(clock_, v->since) >= config.connect_timeout) return CloseReason::DtlsTimeout;
  }
  return std::nullopt;
}

void BoxSession::close(CloseReason reason, std::vector<Action>& out) {
  if (auto bye = bye_of(reason)) {
    const bool live = std::holds_alternative<LiveState>(phase_);
    if (live || std::holds_alternative<VerifiedState>(phase_)) {
      out.emplace_back(Action::Send{live, messages::Bye{*bye}.encode()});
    }
  }
  out.emplace_back(Action::Closed{reason});
  phase_ = ClosedState{reason};
}

void BoxSession::end_hold(const verify::BoxConfig& config, verify::BoxState& state, CloseReason reason,
                          std::vector<Action>& out) {
  if (const Hold* h = hold()) {
    const auto& g = h->grant;
    const uint64_t now = state.effective(clock_);
    // Long enough that every grant of the hold has expired, with room for clock skew.
    uint64_t until = sat_add(std::max(now, g.exp), sat_sub(g.exp, g.iat));
    until = sat_add(until, sat_add(config.skew, config.skew));
    if (g.offline_cap) until = sat_add(until, *g.offline_cap);
    const std::string hold_id = g.hold_id;
    state.fence_hold(hold_id, *bye_of(reason), until, clock_);
    out.emplace_back(Action::HoldEnded{hold_id});
  }
  close(reason, out);
}

void BoxSession::handle_input(const verify::BoxConfig& config, verify::BoxState& state, Input::Variant& input,
                              std::vector<Action>& out) {
  if (auto* hello = std::get_if<Input::Hello>(&input)) {
    if (!std::holds_alternative<AwaitHello>(phase_)) return;
    auto verified = verify::verify_hello(config, state, clock_, hello->hello);
    if (!verified) {
      out.emplace_back(Action::Send{false, error_message(verified.error())});
      close(CloseReason::hello_rejected(verified.error().code), out);
      return;
    }
    auto welcome = verify::build_welcome(config, *verified, box_dtls_fp_, hello->nonce_b);
    out.emplace_back(Action::Send{false, std::move(welcome.bytes)});
    out.emplace_back(Action::Verified{verified->dtls_fp});
    phase_ = VerifiedState{Hold{std::move(verified->grant), verified->dtls_fp, welcome.granted}, clock_};
  } else if (auto* fp = std::get_if<Input::PeerFingerprint>(&input)) {
    auto* v = std::get_if<VerifiedState>(&phase_);
    if (!v) return;
    if (fp->fingerprint == v->hold.dtls_fp) {
      out.emplace_back(Action::Live{v->hold.granted});
      Hold h = std::move(v->hold);
      phase_ = LiveState{std::move(h)};
    } else {
      out.emplace_back(Action::Send{false, error_message({error::ErrorCode::ClientSig, std::nullopt})});
      close(CloseReason::DtlsMismatch, out);
    }
  } else if (auto* renew = std::get_if<Input::Renew>(&input)) {
    auto* l = std::get_if<LiveState>(&phase_);
    if (!l) return;
    auto r = verify::verify_renew(config, state, clock_, l->hold.grant, l->hold.granted, renew->message);
    if (!r) {
      out.emplace_back(Action::Send{true, error_message(r.error())});
      return;
    }
    l->hold.grant = std::move(r->grant);
    if (r->granted != l->hold.granted) {
      l->hold.granted = r->granted;
      out.emplace_back(Action::Narrowed{r->granted});
    }
  } else if (std::holds_alternative<Input::PeerBye>(input)) {
    close(CloseReason::PeerBye, out);
  } else if (std::holds_alternative<Input::Revoke>(input)) {
    end_hold(config, state, CloseReason::Revoked, out);
  } else if (std::holds_alternative<Input::Release>(input)) {
    end_hold(config, state, CloseReason::Released, out);
  } else if (auto* off = std::get_if<Input::Offline>(&input)) {
    offline_ = off->offline;
  } else if (std::holds_alternative<Input::TransportClosed>(input)) {
    close(CloseReason::TransportClosed, out);
  }
  // Tick: nothing beyond the guards.
}

std::vector<Action> BoxSession::handle(const verify::BoxConfig& config, verify::BoxState& state, uint64_t now_unix,
                                       Input input) {
  std::vector<Action> out;
  // A wall clock that steps back does not move the session back.
  if (now_unix >= last_unix_) clock_ = sat_add(clock_, now_unix - last_unix_);
  last_unix_ = now_unix;

  const uint64_t noted_epoch = state.epoch;
  if (auto* tick = std::get_if<Input::Tick>(&input.value)) state.advance_epoch(tick->epoch);

  if (!std::holds_alternative<ClosedState>(phase_)) {
    if (auto* off = std::get_if<Input::Offline>(&input.value); off && !off->offline) offline_ = false;
    if (auto reason = guard(config, state)) {
      close(*reason, out);
    } else {
      handle_input(config, state, input.value, out);
    }
  }
  if (state.epoch <= noted_epoch) return out;
  // A rise of the box-wide epoch is reported ahead of everything else of this call.
  std::vector<Action> with_epoch;
  with_epoch.reserve(out.size() + 1);
  with_epoch.emplace_back(Action::EpochAdvanced{state.epoch});
  std::move(out.begin(), out.end(), std::back_inserter(with_epoch));
  return with_epoch;
}

}  // namespace talpontiq::core::session
