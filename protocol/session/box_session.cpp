#include "protocol/session/box_session.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "protocol/session/sdp_checker.h"

namespace talpontiq::session::box_session {
namespace {

namespace cs = core::session;
namespace m = core::messages;
namespace sdpc = ::talpontiq::session::sdp;
using core::error::ErrorCode;
using diag::Level;
using m::Scope;
using peer::PeerEvent;
using Ev = types::SessionEvent;

std::string scope_words(const m::ScopeSet& s) {
  return fmt::format("{}", fmt::join(s.words(), ","));
}

// The code an error signal carries in place of a bye, which only a live channel can carry.
ErrorCode code_for_bye(m::ByeReason r) {
  switch (r) {
    case m::ByeReason::Released:
    case m::ByeReason::Revoked:
      return ErrorCode::GrantInvalid;
    case m::ByeReason::Expired:
      return ErrorCode::GrantExpired;
    case m::ByeReason::Superseded:
      return ErrorCode::EpochStale;
  }
  return ErrorCode::GrantInvalid;
}

}  // namespace

std::expected<BoxSession, SessionError> BoxSession::create(Instant now, uint64_t wall_unix,
                                                           std::span<const SocketAddress> candidates,
                                                           const m::Nonce16& nonce_b, diag::Diag diag,
                                                           const peer::EngineFactory& engine) {
  auto p = peer::Peer::create(peer::Side::Box, candidates, now, diag, engine);
  if (!p) return std::unexpected(p.error());
  cs::BoxSession core(wall_unix, p->own_fingerprint());
  return BoxSession(std::move(*p), std::move(core), nonce_b, std::move(diag), now);
}

BoxSession::BoxSession(peer::Peer peer, cs::BoxSession core, const m::Nonce16& nonce_b, diag::Diag diag, Instant now)
    : diag_(std::move(diag)), peer_(std::move(peer)), core_(std::move(core)), latest_(now), nonce_b_(nonce_b) {}

void BoxSession::emit(std::string_view name, Level level, std::vector<diag::Field> fields) const {
  diag_.emit_with(name, level, [&] {
    fields.insert(fields.begin(), diag::Field{"role", "box"});
    return fields;
  });
}

void BoxSession::set_detail(std::string detail) {
  if (!detail_) detail_ = std::move(detail);
}

void BoxSession::move_transmits() {
  ends().move_transmits();
}

bool BoxSession::granted(Scope s) const {
  const auto* hold = core_.hold_view();
  return hold && hold->granted.contains(s);
}

void BoxSession::feed(const Context& ctx, cs::Input input) {
  apply(core_.handle(ctx.config, ctx.state, ctx.wall_unix, std::move(input)));
}

void BoxSession::apply(std::vector<cs::Action> actions) {
  for (auto& a : actions) {
    if (closed_) return;
    if (auto* send = std::get_if<cs::Action::Send>(&a.value)) {
      if (send->data_channel) {
        auto sent = peer_.send_on_channel(send->bytes);
        if (!sent || !*sent) emit("pontiq.channel.message_dropped", Level::Debug);
        move_transmits();
      } else if (!send->bytes.empty() && send->bytes[0] == 0xd2) {
        outputs_.push_back(signal::Signal::welcome(signal::encode(send->bytes)));
      } else if (auto bye = m::Bye::decode(send->bytes)) {
        const auto bytes = m::ErrorMessage{code_for_bye(bye->reason), std::nullopt}.encode();
        outputs_.push_back(signal::Signal::error(signal::encode(bytes)));
      } else {
        outputs_.push_back(signal::Signal::error(signal::encode(send->bytes)));
      }
    } else if (auto* v = std::get_if<cs::Action::Verified>(&a.value)) {
      expected_fp_ = v->dtls_fp;
      const auto* hold = core_.hold_view();
      const std::string hold_id = hold ? hold->grant.hold_id : std::string();
      const m::ScopeSet scopes = hold ? hold->granted : m::ScopeSet{};
      emit("pontiq.session.verified", Level::Info, {{"hold", hold_id}, {"scopes", scope_words(scopes)}});
      outputs_.push_back(Ev{Ev::Welcomed{hold_id, hold ? hold->grant.exp : 0, scopes}});
    } else if (auto* l = std::get_if<cs::Action::Live>(&a.value)) {
      emit("pontiq.session.live", Level::Info, {{"scopes", scope_words(l->granted)}});
      outputs_.push_back(Ev{Ev::Live{}});
    } else if (auto* n = std::get_if<cs::Action::Narrowed>(&a.value)) {
      emit("pontiq.session.narrowed", Level::Info, {{"scopes", scope_words(n->granted)}});
    } else if (auto* e = std::get_if<cs::Action::EpochAdvanced>(&a.value)) {
      notices_.push_back(BoxNotice{BoxNotice::EpochAdvanced{e->epoch}});
    } else if (auto* h = std::get_if<cs::Action::HoldEnded>(&a.value)) {
      notices_.push_back(BoxNotice{BoxNotice::HoldEnded{h->hold_id}});
    } else if (auto* c = std::get_if<cs::Action::Closed>(&a.value)) {
      std::string detail = detail_                                  ? *detail_
                           : c->reason == CloseReason::DtlsMismatch ? std::string("dtls-fingerprint-mismatch")
                                                                    : core::session::describe(c->reason);
      move_transmits();
      peer_.close();
      move_transmits();
      closed_ = true;
      emit("pontiq.session.closed", Level::Info, {{"reason", std::string(c->reason.word())}, {"detail", detail}});
      outputs_.push_back(Ev{Ev::Closed{c->reason, std::move(detail)}});
    }
  }
}

void BoxSession::refuse(const Context& ctx, ErrorCode code, std::string detail) {
  outputs_.push_back(signal::Signal::error(signal::encode(m::ErrorMessage{code, std::nullopt}.encode())));
  set_detail(std::move(detail));
  feed(ctx, cs::Input::TransportClosed{});
}

void BoxSession::handle_signal(const Context& ctx, const signal::Signal& s, Instant now) {
  if (closed_) return;
  touch(now);
  using Kind = signal::Signal::Kind;
  switch (s.kind()) {
    case Kind::Hello: {
      auto bytes = signal::decode(s.field());
      feed(ctx, cs::Input::Hello{nonce_b_, bytes ? std::move(*bytes) : std::vector<uint8_t>{}});
      break;
    }
    case Kind::Welcome:
    case Kind::Answer:
      refuse(ctx, ErrorCode::ClientSig, "unexpected-signal");
      break;
    case Kind::Offer:
      on_offer(ctx, s);
      break;
    case Kind::Error: {
      std::optional<ErrorCode> code;
      if (auto bytes = signal::decode(s.field()))
        if (auto em = m::ErrorMessage::decode(*bytes)) code = em->code;
      emit("pontiq.session.peer_error", Level::Info, {{"code", code ? std::string(code->as_str()) : "none"}});
      set_detail("peer-error");
      feed(ctx, cs::Input::TransportClosed{});
      break;
    }
  }
  settle(ctx);
}

void BoxSession::on_offer(const Context& ctx, const signal::Signal& s) {
  const bool seen_before = std::exchange(offer_seen_, true);
  if (core_.phase() != cs::Phase::Verified || !expected_fp_ || seen_before) {
    refuse(ctx, ErrorCode::ClientSig, "unexpected-offer");
    return;
  }
  auto summary = sdpc::summarize(s.field());
  if (!summary) {
    refuse(ctx, ErrorCode::ClientSig, "offer-malformed");
    return;
  }
  for (const auto& fp : summary->fingerprints) {
    if (fp != *expected_fp_) {
      replace_detail("offer-fingerprint-mismatch");
      feed(ctx, cs::Input::PeerFingerprint{fp});
      return;
    }
  }
  m::ScopeSet roles;
  for (const auto& section : summary->sections) {
    std::optional<Scope> role;
    const bool video = section.kind == sdpc::MediaKind::Video;
    if (section.direction == sdpc::Direction::RecvOnly) role = video ? Scope::Camera : Scope::Mic;
    if (section.direction == sdpc::Direction::SendOnly) role = video ? Scope::ScreenToTv : Scope::Speaker;
    if (!role || roles.contains(*role)) {
      refuse(ctx, ErrorCode::ClientSig, "offer-malformed");
      return;
    }
    roles.insert(*role);
  }
  for (Scope role : roles.members()) {
    if (!granted(role)) {
      emit("pontiq.session.offer_beyond_grant", Level::Info, {{"scope", std::string(role.as_str())}});
      refuse(ctx, ErrorCode::Scope, "offer-beyond-grant");
      return;
    }
  }
  if (!summary->data_channel) {
    refuse(ctx, ErrorCode::ClientSig, "offer-malformed");
    return;
  }
  auto answer = peer_.accept_offer(s.field(), *expected_fp_);
  if (!answer) {
    emit("pontiq.session.offer_not_applied", Level::Debug, {{"error", error::describe(answer.error())}});
    refuse(ctx, ErrorCode::ClientSig, "offer-not-applicable");
    return;
  }
  peer_.drain();
  outputs_.push_back(signal::Signal::answer(std::move(*answer)));
}

void BoxSession::handle_datagram(const Datagram& datagram, Instant now) {
  if (closed_) return;
  touch(now);
  const auto receipt = peer_.receive(now, datagram);
  if (receipt != peer::Receipt::Delivered)
    emit("pontiq.udp.dropped", Level::Trace, {{"receipt", std::string(peer::describe(receipt))}});
  // Only what must go out at once: datagrams, and the client's keyframe requests.
  for (auto& e : peer_.take_where([](const PeerEvent& e) {
         return std::holds_alternative<PeerEvent::Transmit>(e.kind) ||
                std::holds_alternative<PeerEvent::KeyframeRequested>(e.kind);
       })) {
    if (auto* t = std::get_if<PeerEvent::Transmit>(&e.kind)) {
      outputs_.push_back(types::Transmit{std::move(t->datagram)});
    } else if (core_.phase() == cs::Phase::Live && granted(Scope::Camera) && !closed_) {
      outputs_.push_back(Ev{Ev::KeyframeWanted{}});
    }
  }
}

void BoxSession::handle_timeout(const Context& ctx, Instant now, uint64_t epoch) {
  if (closed_) return;
  touch(now);
  feed(ctx, cs::Input::Tick{epoch});
  if (!closed_) peer_.handle_timeout(now);
  settle(ctx);
}

void BoxSession::close(const Context& ctx, CloseReason reason, Instant now) {
  if (closed_) return;
  touch(now);
  replace_detail("closed-by-application");
  if (reason == CloseReason::Released) {
    feed(ctx, cs::Input::Release{});
  } else if (reason == CloseReason::Revoked) {
    feed(ctx, cs::Input::Revoke{});
  } else {
    feed(ctx, cs::Input::TransportClosed{});
  }
  settle(ctx);
}

void BoxSession::settle(const Context& ctx) {
  while (auto e = peer_.pop_event()) {
    if (closed_) continue;
    std::visit(
        [&](auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, PeerEvent::Transmit>) {
            outputs_.push_back(types::Transmit{std::move(ev.datagram)});
          } else if constexpr (std::is_same_v<T, PeerEvent::Connected>) {
            connected_ = true;
            try_go_live(ctx);
          } else if constexpr (std::is_same_v<T, PeerEvent::ChannelOpen>) {
            channel_open_ = true;
            try_go_live(ctx);
          } else if constexpr (std::is_same_v<T, PeerEvent::IceDisconnected>) {
            set_detail("ice-disconnected");
            feed(ctx, cs::Input::TransportClosed{});
          } else if constexpr (std::is_same_v<T, PeerEvent::PeerClosed>) {
            set_detail("peer-closed");
            feed(ctx, cs::Input::TransportClosed{});
          } else if constexpr (std::is_same_v<T, PeerEvent::EngineFailed>) {
            emit("pontiq.session.engine_failed", Level::Info, {{"reason", ev.text}});
            if (core_.phase() == cs::Phase::Verified && expected_fp_) {
              if (auto remote = peer_.remote_sha256(); remote && *remote != *expected_fp_) {
                replace_detail("dtls-fingerprint-mismatch");
                feed(ctx, cs::Input::PeerFingerprint{*remote});
                return;
              }
            }
            set_detail("engine-failed");
            feed(ctx, cs::Input::TransportClosed{});
          } else if constexpr (std::is_same_v<T, PeerEvent::Video>) {
            on_video(ev);
          } else if constexpr (std::is_same_v<T, PeerEvent::Audio>) {
            if (core_.phase() == cs::Phase::Live && granted(Scope::Speaker))
              outputs_.push_back(Ev{Ev::SpeakerAudio{std::move(ev.packet), ev.rtp_timestamp}});
          } else if constexpr (std::is_same_v<T, PeerEvent::KeyframeRequested>) {
            if (core_.phase() == cs::Phase::Live && granted(Scope::Camera))
              outputs_.push_back(Ev{Ev::KeyframeWanted{}});
          } else if constexpr (std::is_same_v<T, PeerEvent::ChannelData>) {
            on_channel_data(ctx, ev.bytes);
          }
        },
        e->kind);
  }
}

void BoxSession::try_go_live(const Context& ctx) {
  if (!connected_ || !channel_open_ || core_.phase() != cs::Phase::Verified) return;
  if (auto remote = peer_.remote_sha256()) {
    feed(ctx, cs::Input::PeerFingerprint{*remote});
  } else {
    set_detail("dtls-fingerprint-unavailable");
    feed(ctx, cs::Input::TransportClosed{});
  }
}

void BoxSession::on_video(PeerEvent::Video& video) {
  if (core_.phase() != cs::Phase::Live || !granted(Scope::ScreenToTv)) {
    media_.need_keyframe = true;
    return;
  }
  if (live::admit_video(media_, video)) {
    outputs_.push_back(Ev{Ev::ScreenVideo{std::move(video.frame), video.rtp_timestamp, video.keyframe}});
  } else {
    auto_keyframe_request();
  }
}

void BoxSession::auto_keyframe_request() {
  if (auto r = live::request_keyframe_within(ends(), media_, latest_, kKeyframeRequestGap); !r)
    emit("pontiq.media.keyframe_request_failed", Level::Debug, {{"error", error::describe(r.error())}});
}

void BoxSession::on_channel_data(const Context& ctx, const std::vector<uint8_t>& bytes) {
  const bool live = core_.phase() == cs::Phase::Live;
  std::optional<Ev> event;
  if (auto ptz = m::PtzRequest::decode(bytes)) {
    event = Ev{Ev::PtzRequest{std::move(*ptz)}};
  } else if (auto profile = m::Profile::decode(bytes)) {
    event = Ev{Ev::Profile{std::move(*profile)}};
  } else if (auto present = m::Present::decode(bytes)) {
    event = Ev{Ev::Present{present->present, present->reason == m::PresentReason::Replaced}};
  } else if (m::Leave::decode(bytes)) {
    event = Ev{Ev::Leave{}};
  } else if (m::ShowTvPicture::decode(bytes)) {
    event = Ev{Ev::ShowTvPicture{}};
  } else if (auto use = m::CameraUse::decode(bytes)) {
    event = Ev{Ev::CameraUse{use->camera_in_use}};
  }
  if (event) {
    if (live) outputs_.push_back(std::move(*event));
    return;
  }
  // Anything else is a renewal for the core, which answers refusals on the channel.
  const auto* before = core_.hold_view();
  const std::optional<uint64_t> exp_before = before ? std::optional<uint64_t>(before->grant.exp) : std::nullopt;
  auto actions = core_.handle(ctx.config, ctx.state, ctx.wall_unix, cs::Input::Renew{bytes});
  const bool answered_on_channel = std::any_of(actions.begin(), actions.end(), [](const cs::Action& a) {
    const auto* send = std::get_if<cs::Action::Send>(&a.value);
    return send && send->data_channel;
  });
  apply(std::move(actions));
  const auto phase = core_.phase();
  const auto* after = core_.hold_view();
  if (!answered_on_channel && !closed_ && (phase == cs::Phase::Verified || phase == cs::Phase::Live) && after &&
      (!exp_before || *exp_before != after->grant.exp)) {
    outputs_.push_back(Ev{Ev::GrantRenewed{after->grant.exp}});
  }
}

Output BoxSession::poll_output() {
  if (!outputs_.empty()) {
    Output o = std::move(outputs_.front());
    outputs_.pop_front();
    return o;
  }
  if (closed_) return types::Timeout{latest_ + kIdleWake};
  if (peer_.has_non_transmit_events()) return types::Timeout{latest_};
  Instant at = latest_ + kWakeEvery;
  if (auto t = peer_.next_timeout()) at = std::min(at, *t);
  return types::Timeout{at};
}

std::vector<BoxNotice> BoxSession::take_notices() {
  return std::exchange(notices_, {});
}

// ---- live media and messages -----------------------------------------------------------------

std::expected<void, SessionError> BoxSession::check_live() const {
  if (closed_) return std::unexpected(SessionError::Closed{});
  if (core_.phase() != cs::Phase::Live) return std::unexpected(SessionError::NotLive{});
  return {};
}

std::expected<void, SessionError> BoxSession::write_audio(std::span<const uint8_t> packet, uint64_t sample_index,
                                                          Instant now) {
  if (auto r = check_live(); !r) return r;
  if (!granted(Scope::Mic)) return std::unexpected(SessionError::ScopeNotGranted{Scope::Mic});
  return live::write_audio(ends(), media_, error::Track::Mic, packet, sample_index, now);
}

std::expected<void, SessionError> BoxSession::write_video(std::span<const uint8_t> unit, bool keyframe, Instant now) {
  if (auto r = check_live(); !r) return r;
  if (!granted(Scope::Camera)) return std::unexpected(SessionError::ScopeNotGranted{Scope::Camera});
  return live::write_video(ends(), media_, error::Track::Camera, unit, keyframe, now);
}

std::expected<void, SessionError> BoxSession::send_message(const std::vector<uint8_t>& bytes,
                                                           std::string_view dropped) {
  if (auto r = check_live(); !r) return r;
  auto sent = live::send_message(ends(), bytes);
  if (!sent) return std::unexpected(sent.error());
  if (!*sent) emit(dropped, Level::Debug);
  return {};
}

std::expected<void, SessionError> BoxSession::send_present(const m::Present& msg) {
  return send_message(msg.encode(), "pontiq.present.dropped");
}

std::expected<void, SessionError> BoxSession::send_ptz_state(const m::PtzState& msg) {
  return send_message(msg.encode(), "pontiq.ptz_state.dropped");
}

std::expected<void, SessionError> BoxSession::send_offer_room(const m::OfferRoom& msg) {
  return send_message(msg.encode(), "pontiq.offer_room.dropped");
}

std::expected<void, SessionError> BoxSession::send_offer_withdrawn(const m::OfferWithdrawn& msg) {
  return send_message(msg.encode(), "pontiq.offer_withdrawn.dropped");
}

std::expected<void, SessionError> BoxSession::send_room_state(const m::RoomState& msg) {
  return send_message(msg.encode(), "pontiq.room_state.dropped");
}

std::expected<void, SessionError> BoxSession::send_channel_error(ErrorCode code) {
  return send_message(m::ErrorMessage{code, std::nullopt}.encode(), "pontiq.channel_error.dropped");
}

std::expected<void, SessionError> BoxSession::request_screen_keyframe() {
  if (auto r = check_live(); !r) return r;
  if (!granted(Scope::ScreenToTv)) return std::unexpected(SessionError::ScopeNotGranted{Scope::ScreenToTv});
  return live::request_keyframe(ends(), media_, latest_);
}

std::ostream& operator<<(std::ostream& os, const BoxSession& s) {
  os << "BoxSession { phase: " << cs::as_str(s.phase()) << ", hold_id: ";
  if (auto id = s.hold_id()) {
    os << '"' << *id << '"';
  } else {
    os << "none";
  }
  return os << ", closed: " << (s.closed() ? "true" : "false") << ", .. }";
}

}  // namespace talpontiq::session::box_session
