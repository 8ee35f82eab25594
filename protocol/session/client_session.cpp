#include "protocol/session/client_session.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "protocol/session/sdp_checker.h"

namespace talpontiq::session::client_session {
namespace sdp = ::talpontiq::session::sdp;
namespace {

using core::error::ErrorCode;
using core::messages::Scope;
using diag::Level;
using peer::PeerEvent;

std::string scope_words(const core::messages::ScopeSet& s) {
  return fmt::format("{}", fmt::join(s.words(), ","));
}

std::string reason_text(CloseReason r) {
  return std::string(r.word());
}

// Where the offer said sendonly the answer says recvonly or inactive, and the other way round.
bool direction_matches(std::optional<sdp::Direction> offer, std::optional<sdp::Direction> answer) {
  if (!offer || !answer) return false;
  if (*offer == sdp::Direction::SendOnly)
    return *answer == sdp::Direction::RecvOnly || *answer == sdp::Direction::Inactive;
  if (*offer == sdp::Direction::RecvOnly)
    return *answer == sdp::Direction::SendOnly || *answer == sdp::Direction::Inactive;
  return false;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const ClientSessionConfig& c) {
  os << "ClientSessionConfig { trusted: " << c.trusted << ", local_candidates: [";
  for (size_t i = 0; i < c.local_candidates.size(); ++i) os << (i ? ", " : "") << c.local_candidates[i];
  return os << "], .. }";
}

std::string_view describe(State s) {
  switch (s) {
    case State::Idle:
      return "Idle";
    case State::AwaitWelcome:
      return "AwaitWelcome";
    case State::AwaitAnswer:
      return "AwaitAnswer";
    case State::Connecting:
      return "Connecting";
    case State::Live:
      return "Live";
    case State::Draining:
      return "Draining";
    case State::Closed:
      return "Closed";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, State s) {
  return os << describe(s);
}

std::ostream& operator<<(std::ostream& os, const ClientSession& s) {
  return os << "ClientSession { state: " << s.state() << ", hold_id: \"" << s.hold_id() << "\", .. }";
}

std::expected<ClientSession, SessionError> ClientSession::create(ClientSessionConfig config, Instant now) {
  const peer::EngineFactory factory = config.engine ? config.engine : peer::rtc_engine();
  auto p = peer::Peer::create(peer::Side::Client, config.local_candidates, now, config.diag, factory);
  if (!p) return std::unexpected(p.error());
  auto hs = core::verify::ClientHandshake::create(config.trusted, config.grant, config.client_pub, p->own_fingerprint(),
                                                  config.nonce_c);
  if (!hs) return std::unexpected(SessionError::Protocol{hs.error()});
  return ClientSession(std::move(config), std::move(*p), std::move(*hs), now);
}

ClientSession::ClientSession(ClientSessionConfig config, peer::Peer peer, core::verify::ClientHandshake handshake,
                             Instant now)
    : diag_(std::move(config.diag)),
      trusted_(std::move(config.trusted)),
      signer_(std::move(config.signer)),
      peer_(std::move(peer)),
      handshake_(std::move(handshake)),
      latest_(now),
      last_room_state_(now) {}

void ClientSession::touch(Instant now) {
  latest_ = std::max(latest_, now);
}

void ClientSession::move_transmits() {
  ends().move_transmits();
}

void ClientSession::flush_transmits() {
  move_transmits();
}

void ClientSession::send_error(ErrorCode code, std::optional<uint64_t> retry_after) {
  const auto bytes = core::messages::ErrorMessage{code, retry_after}.encode();
  outputs_.push_back(signal::Signal::error(signal::encode(bytes)));
}

void ClientSession::reject_wrong_box(std::string detail) {
  send_error(ErrorCode::WrongBox);
  finish(CloseReason::hello_rejected(ErrorCode::WrongBox), std::move(detail));
}

void ClientSession::finish(CloseReason reason, std::string detail) {
  if (state_ == State::Closed) return;
  move_transmits();
  peer_.close();
  move_transmits();
  state_ = State::Closed;
  deadline_.reset();
  diag_.emit("pontiq.session.closed", Level::Info, {{"reason", reason_text(reason)}, {"detail", detail}});
  outputs_.push_back(types::SessionEvent{types::SessionEvent::Closed{reason, std::move(detail)}});
}

void ClientSession::start(Instant now, uint64_t ts) {
  if (state_ != State::Idle) return;
  touch(now);
  std::optional<std::vector<uint8_t>> hello;
  try {
    hello = handshake_.hello_with(signer_, ts);
  } catch (...) {
    hello.reset();  // a signer that throws cannot sign either
  }
  if (!hello) {
    finish(CloseReason::hello_rejected(ErrorCode::ClientSig), "signer-unavailable");
    return;
  }
  outputs_.push_back(signal::Signal::hello(signal::encode(*hello)));
  state_ = State::AwaitWelcome;
  deadline_ = Deadline{now + kHelloTimeout, CloseReason::HelloTimeout};
}

void ClientSession::handle_signal(const signal::Signal& signal, Instant now, uint64_t wall_unix) {
  if (state_ == State::Closed) return;
  touch(now);
  using Kind = signal::Signal::Kind;
  if (state_ == State::AwaitWelcome && signal.kind() == Kind::Welcome) {
    on_welcome(signal, now, wall_unix);
  } else if (state_ == State::AwaitAnswer && signal.kind() == Kind::Answer) {
    on_answer(signal);
  } else if (signal.kind() == Kind::Error) {
    on_error_signal(signal);
  } else {
    reject_wrong_box("unexpected-signal");
  }
  settle();
}

void ClientSession::on_welcome(const signal::Signal& signal, Instant now, uint64_t wall_unix) {
  auto bytes = signal::decode(signal.field());
  if (!bytes) {
    reject_wrong_box("welcome-malformed");
    return;
  }
  auto welcome = handshake_.verify_welcome(trusted_, wall_unix, kWelcomeSkewSeconds, *bytes);
  if (!welcome) {
    send_error(welcome.error().code);
    finish(CloseReason::hello_rejected(welcome.error().code), "welcome-rejected");
    return;
  }
  diag_.emit("pontiq.session.verified", Level::Info, {{"scopes", scope_words(welcome->granted)}});
  const auto& grant = handshake_.grant();
  outputs_.push_back(types::SessionEvent{types::SessionEvent::Welcomed{grant.hold_id, grant.exp, welcome->granted}});
  welcome_ = std::move(*welcome);

  std::vector<error::Track> tracks;
  using error::Track;
  if (welcome_->granted.contains(Scope::Camera)) tracks.push_back(Track::Camera);
  if (welcome_->granted.contains(Scope::Mic)) tracks.push_back(Track::Mic);
  if (welcome_->granted.contains(Scope::Speaker)) tracks.push_back(Track::Speaker);
  if (welcome_->granted.contains(Scope::ScreenToTv)) tracks.push_back(Track::Screen);
  auto offer = peer_.make_offer(tracks);
  std::expected<sdp::Summary, std::string> summary = std::unexpected(std::string());
  if (offer) {
    auto s = sdp::summarize(*offer);
    if (s) {
      summary = std::move(*s);
    } else {
      summary = std::unexpected(std::string(sdp::describe(s.error())));
    }
  } else {
    summary = std::unexpected(error::describe(offer.error()));
  }
  if (!summary) {
    diag_.emit("pontiq.session.offer_failed", Level::Warn, {{"error", summary.error()}});
    finish(CloseReason::TransportClosed, "offer-failed");
    return;
  }
  peer_.drain();
  offer_summary_ = std::move(*summary);
  outputs_.push_back(signal::Signal::offer(std::move(*offer)));
  state_ = State::AwaitAnswer;
  deadline_ = Deadline{now + kConnectTimeout, CloseReason::DtlsTimeout};
}

void ClientSession::on_answer(const signal::Signal& signal) {
  if (!welcome_ || !offer_summary_) {
    reject_wrong_box("unexpected-signal");
    return;
  }
  auto answer = sdp::summarize(signal.field());
  if (!answer) {
    reject_wrong_box("answer-malformed");
    return;
  }
  for (const auto& fp : answer->fingerprints) {
    if (fp != welcome_->dtls_fp) {
      send_error(ErrorCode::WrongBox);
      finish(CloseReason::DtlsMismatch, "answer-fingerprint-mismatch");
      return;
    }
  }
  const auto& offered = offer_summary_->sections;
  bool matches = answer->sections.size() == offered.size();
  for (size_t i = 0; matches && i < offered.size(); ++i) {
    matches = answer->sections[i].kind == offered[i].kind &&
              direction_matches(offered[i].direction, answer->sections[i].direction);
  }
  if (!matches) {
    reject_wrong_box("answer-malformed");
    return;
  }
  if (auto applied = peer_.apply_answer(signal.field(), welcome_->dtls_fp); !applied) {
    diag_.emit("pontiq.session.answer_not_applied", Level::Warn, {{"error", error::describe(applied.error())}});
    reject_wrong_box("answer-not-applicable");
    return;
  }
  peer_.drain();
  state_ = State::Connecting;
}

void ClientSession::on_error_signal(const signal::Signal& signal) {
  std::optional<ErrorCode> code;
  if (auto bytes = signal::decode(signal.field())) {
    if (auto m = core::messages::ErrorMessage::decode(*bytes)) code = m->code;
  }
  diag_.emit("pontiq.session.peer_error", Level::Info,
             {{"code", code ? std::string(code->as_str()) : std::string("none")}});
  finish(code ? CloseReason::hello_rejected(*code) : CloseReason(CloseReason::TransportClosed), "peer-error");
}

void ClientSession::settle() {
  while (auto e = peer_.pop_event()) {
    if (state_ == State::Closed) continue;
    std::visit(
        [&](auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, PeerEvent::Transmit>) {
            outputs_.push_back(types::Transmit{std::move(ev.datagram)});
          } else if constexpr (std::is_same_v<T, PeerEvent::Connected>) {
            connected_ = true;
            try_go_live();
          } else if constexpr (std::is_same_v<T, PeerEvent::ChannelOpen>) {
            channel_open_ = true;
            try_go_live();
          } else if constexpr (std::is_same_v<T, PeerEvent::IceDisconnected>) {
            finish(CloseReason::TransportClosed, "ice-disconnected");
          } else if constexpr (std::is_same_v<T, PeerEvent::PeerClosed>) {
            finish(CloseReason::TransportClosed, "peer-closed");
          } else if constexpr (std::is_same_v<T, PeerEvent::EngineFailed>) {
            diag_.emit("pontiq.session.engine_failed", Level::Warn, {{"error", ev.text}});
            if ((state_ == State::AwaitAnswer || state_ == State::Connecting) && welcome_) {
              if (auto remote = peer_.remote_sha256(); remote && *remote != welcome_->dtls_fp) {
                reject_wrong_box_dtls();
                return;
              }
            }
            finish(CloseReason::TransportClosed, "engine-failed");
          } else if constexpr (std::is_same_v<T, PeerEvent::Video>) {
            on_video(ev);
          } else if constexpr (std::is_same_v<T, PeerEvent::Audio>) {
            if (state_ == State::Live)
              outputs_.push_back(
                  types::SessionEvent{types::SessionEvent::Audio{std::move(ev.packet), ev.rtp_timestamp}});
          } else if constexpr (std::is_same_v<T, PeerEvent::KeyframeRequested>) {
            if (state_ == State::Live && welcome_ && welcome_->granted.contains(Scope::ScreenToTv))
              outputs_.push_back(types::SessionEvent{types::SessionEvent::KeyframeWanted{}});
          } else if constexpr (std::is_same_v<T, PeerEvent::ChannelData>) {
            on_channel_data(ev.bytes);
          }
        },
        e->kind);
  }
}

void ClientSession::reject_wrong_box_dtls() {
  send_error(ErrorCode::WrongBox);
  finish(CloseReason::DtlsMismatch, "dtls-fingerprint-mismatch");
}

void ClientSession::try_go_live() {
  if (!connected_ || !channel_open_ || state_ != State::Connecting || !welcome_) return;
  auto remote = peer_.remote_sha256();
  if (!remote) {
    finish(CloseReason::TransportClosed, "dtls-fingerprint-unavailable");
    return;
  }
  if (*remote != welcome_->dtls_fp) {
    reject_wrong_box_dtls();
    return;
  }
  deadline_.reset();
  last_room_state_ = latest_;
  watchdog_fired_ = false;
  state_ = State::Live;
  diag_.emit("pontiq.session.live", Level::Info, {{"scopes", scope_words(welcome_->granted)}});
  outputs_.push_back(types::SessionEvent{types::SessionEvent::Live{}});
}

void ClientSession::handle_datagram(const Datagram& datagram, Instant now) {
  if (state_ == State::Closed) return;
  touch(now);
  const auto receipt = peer_.receive(now, datagram);
  diag_.emit_with("pontiq.udp.received", Level::Trace, [&] {
    return std::vector<diag::Field>{{"receipt", std::string(peer::describe(receipt))},
                                    {"size", std::to_string(datagram.contents.size())}};
  });
  settle();
}

void ClientSession::handle_timeout(Instant now) {
  if (state_ == State::Closed) return;
  touch(now);
  if (deadline_ && now >= deadline_->at) {
    finish(deadline_->reason, "timeout");
    settle();
    return;
  }
  peer_.handle_timeout(now);
  settle();
  if (state_ == State::Live && !watchdog_fired_ && latest_ >= last_room_state_ + kRoomStateSilence) {
    watchdog_fired_ = true;
    outputs_.push_back(types::SessionEvent{types::SessionEvent::RoomState{std::nullopt}});
  }
}

void ClientSession::handle_signaling_closed(Instant now) {
  if (state_ == State::Closed) return;
  touch(now);
  if (state_ == State::Draining) return;
  if (state_ == State::Live) {
    state_ = State::Draining;
    std::erase_if(outputs_, [](const Output& o) {
      const auto* e = std::get_if<types::SessionEvent>(&o);
      return e && (e->is<types::SessionEvent::Video>() || e->is<types::SessionEvent::Audio>());
    });
    deadline_ = Deadline{latest_ + kDrainGrace, CloseReason::TransportClosed};
    return;
  }
  finish(CloseReason::TransportClosed, "signaling-closed");
  settle();
}

void ClientSession::close() {
  finish(CloseReason::Released, "closed-by-application");
  settle();
}

void ClientSession::end_transport(std::string detail) {
  finish(CloseReason::TransportClosed, std::move(detail));
  settle();
}

Output ClientSession::poll_output() {
  if (!outputs_.empty()) {
    Output o = std::move(outputs_.front());
    outputs_.pop_front();
    return o;
  }
  if (state_ == State::Closed) return types::Timeout{latest_ + kIdleWake};
  if (peer_.has_non_transmit_events()) return types::Timeout{latest_};
  std::optional<Instant> at = peer_.next_timeout();
  auto earliest = [&](Instant t) { at = at ? std::min(*at, t) : t; };
  if (deadline_) earliest(deadline_->at);
  if (state_ == State::Live && !watchdog_fired_) earliest(last_room_state_ + kRoomStateSilence);
  return types::Timeout{at ? *at : latest_ + kIdleWake};
}

// ---- live phase ----------------------------------------------------------------------------

void ClientSession::on_video(PeerEvent::Video& video) {
  if (state_ != State::Live) {
    media_.need_keyframe = true;
    return;
  }
  if (live::admit_video(media_, video)) {
    outputs_.push_back(
        types::SessionEvent{types::SessionEvent::Video{std::move(video.frame), video.rtp_timestamp, video.keyframe}});
  } else {
    auto_keyframe_request();
  }
}

void ClientSession::auto_keyframe_request() {
  if (auto r = live::request_keyframe_within(ends(), media_, latest_, kKeyframeRequestGap); !r)
    diag_.emit("pontiq.media.keyframe_request_failed", Level::Debug, {{"error", error::describe(r.error())}});
}

void ClientSession::on_channel_data(const std::vector<uint8_t>& bytes) {
  namespace m = core::messages;
  using Ev = types::SessionEvent;
  const bool live = state_ == State::Live;
  if (auto bye = m::Bye::decode(bytes)) {
    CloseReason reason = CloseReason::Released;
    switch (bye->reason) {
      case m::ByeReason::Released:
        reason = CloseReason::Released;
        break;
      case m::ByeReason::Revoked:
        reason = CloseReason::Revoked;
        break;
      case m::ByeReason::Expired:
        reason = CloseReason::Expired;
        break;
      case m::ByeReason::Superseded:
        reason = CloseReason::Superseded;
        break;
    }
    finish(reason, "bye");
  } else if (auto err = m::ErrorMessage::decode(bytes)) {
    diag_.emit("pontiq.session.renew_refused", Level::Info,
               {{"code", std::string(err->code.as_str())},
                {"retry_after", err->retry_after ? std::to_string(*err->retry_after) : std::string("none")}});
  } else if (auto room = m::RoomState::decode(bytes)) {
    if (!live) return;
    last_room_state_ = latest_;
    watchdog_fired_ = false;
    outputs_.push_back(Ev{Ev::RoomState{std::move(*room)}});
  } else if (auto ptz = m::PtzState::decode(bytes)) {
    if (live) outputs_.push_back(Ev{Ev::PtzState{std::move(*ptz)}});
  } else if (auto offer = m::OfferRoom::decode(bytes)) {
    if (live)
      outputs_.push_back(Ev{Ev::RoomOffered{
          offer->offer,
          static_cast<uint32_t>(std::min<uint64_t>(offer->expires_in_s, std::numeric_limits<uint32_t>::max()))}});
  } else if (auto withdrawn = m::OfferWithdrawn::decode(bytes)) {
    if (live) outputs_.push_back(Ev{Ev::OfferWithdrawn{withdrawn->offer}});
  } else if (auto present = m::Present::decode(bytes)) {
    if (live) outputs_.push_back(Ev{Ev::Present{present->present, present->reason == m::PresentReason::Replaced}});
  } else {
    diag_.emit("pontiq.channel.unreadable_message", Level::Debug, {{"size", std::to_string(bytes.size())}});
  }
}

std::expected<void, SessionError> ClientSession::check_live() const {
  if (state_ == State::Closed) return std::unexpected(SessionError::Closed{});
  if (state_ != State::Live) return std::unexpected(SessionError::NotLive{});
  return {};
}

std::expected<void, SessionError> ClientSession::write_screen(std::span<const uint8_t> unit, bool keyframe,
                                                              Instant at) {
  if (auto r = check_live(); !r) return r;
  if (!welcome_ || !welcome_->granted.contains(Scope::ScreenToTv))
    return std::unexpected(SessionError::ScopeNotGranted{Scope::ScreenToTv});
  return live::write_video(ends(), media_, error::Track::Screen, unit, keyframe, at);
}

std::expected<void, SessionError> ClientSession::write_speaker(std::span<const uint8_t> packet, uint64_t sample_index,
                                                               Instant at) {
  if (auto r = check_live(); !r) return r;
  if (!welcome_ || !welcome_->granted.contains(Scope::Speaker))
    return std::unexpected(SessionError::ScopeNotGranted{Scope::Speaker});
  return live::write_audio(ends(), media_, error::Track::Speaker, packet, sample_index, at);
}

std::expected<void, SessionError> ClientSession::request_keyframe() {
  if (auto r = check_live(); !r) return r;
  return live::request_keyframe(ends(), media_, latest_);
}

std::expected<void, SessionError> ClientSession::renew(std::span<const uint8_t> grant) {
  if (auto r = check_live(); !r) return r;
  std::vector<uint8_t> bytes(grant.begin(), grant.end());
  auto hs = core::verify::ClientHandshake::create(trusted_, bytes, handshake_.client_pub(), peer_.own_fingerprint(),
                                                  handshake_.nonce_c());
  if (!hs) return std::unexpected(SessionError::Protocol{hs.error()});
  if (hs->grant().hold_id != handshake_.grant().hold_id) return std::unexpected(SessionError::WrongHold{});
  auto sent = peer_.send_on_channel(core::messages::Renew{std::move(bytes)}.encode());
  if (!sent) return std::unexpected(sent.error());
  if (!*sent) return std::unexpected(SessionError::Engine{"the data channel's send buffer is full"});
  move_transmits();
  outputs_.push_back(types::SessionEvent{types::SessionEvent::GrantRenewed{hs->grant().exp}});
  return {};
}

std::expected<void, SessionError> ClientSession::send_message(const std::vector<uint8_t>& bytes,
                                                              std::string_view dropped) {
  if (auto r = check_live(); !r) return r;
  auto sent = live::send_message(ends(), bytes);
  if (!sent) return std::unexpected(sent.error());
  if (!*sent) diag_.emit(dropped, Level::Debug, {{"error", "the data channel's send buffer is full"}});
  return {};
}

std::expected<void, SessionError> ClientSession::send_leave() {
  return send_message(core::messages::Leave{}.encode(), "pontiq.leave.dropped");
}

std::expected<void, SessionError> ClientSession::send_present(bool present, bool replaced) {
  core::messages::Present p{present, std::nullopt};
  if (replaced) p.reason = core::messages::PresentReason::Replaced;
  return send_message(p.encode(), "pontiq.present.dropped");
}

std::expected<void, SessionError> ClientSession::send_profile(const core::messages::Profile& profile) {
  return send_message(profile.encode(), "pontiq.profile.dropped");
}

std::expected<void, SessionError> ClientSession::send_camera_use(bool in_use) {
  return send_message(core::messages::CameraUse{in_use}.encode(), "pontiq.camera_use.dropped");
}

std::expected<void, SessionError> ClientSession::send_show_tv_picture() {
  return send_message(core::messages::ShowTvPicture{}.encode(), "pontiq.tv_picture.dropped");
}

std::expected<void, SessionError> ClientSession::send_ptz(const core::messages::PtzRequest& request) {
  return send_message(request.encode(), "pontiq.ptz.dropped");
}

}  // namespace talpontiq::session::client_session
