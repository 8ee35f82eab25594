#pragma once
// The room box's side of one client's media session, without I/O: it drives the protocol core's
// box half (hello, welcome, fingerprint, renewals, guards) and turns its actions into signals,
// channel messages and events, answers the client's offer, and carries media and control messages
// both ways once live. The box application lends its configuration, box-wide state and wall clock
// to each call that reaches the core.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "protocol/core/box.h"
#include "protocol/core/box_session.h"
#include "protocol/core/messages.h"
#include "protocol/session/diag.h"
#include "protocol/session/error.h"
#include "protocol/session/live.h"
#include "protocol/session/peer.h"
#include "protocol/session/signal.h"
#include "protocol/session/types.h"

namespace talpontiq::session::box_session {

using core::session::CloseReason;
using error::SessionError;
using types::BoxNotice;
using types::Datagram;
using types::Instant;
using types::Output;
using types::SocketAddress;

// What the box application lends to every call that reaches the core.
struct Context {
  const core::verify::BoxConfig& config;
  core::verify::BoxState& state;
  uint64_t wall_unix;
};

inline constexpr Instant kWakeEvery = 500'000'000;
inline constexpr Instant kIdleWake = 3600'000'000'000;
inline constexpr Instant kKeyframeRequestGap = 500'000'000;

class BoxSession {
 public:
  static std::expected<BoxSession, SessionError> create(Instant now, uint64_t wall_unix,
                                                        std::span<const SocketAddress> candidates,
                                                        const core::messages::Nonce16& nonce_b, diag::Diag diag = {},
                                                        const peer::EngineFactory& engine = peer::rtc_engine());

  BoxSession(BoxSession&&) noexcept = default;
  BoxSession& operator=(BoxSession&&) noexcept = default;

  void handle_signal(const Context& ctx, const signal::Signal& signal, Instant now);
  void handle_datagram(const Datagram& datagram, Instant now);
  void handle_timeout(const Context& ctx, Instant now, uint64_t epoch);
  void close(const Context& ctx, CloseReason reason, Instant now);
  Output poll_output();
  std::vector<BoxNotice> take_notices();

  // Live media and messages towards the client.
  std::expected<void, SessionError> write_audio(std::span<const uint8_t> packet, uint64_t sample_index, Instant now);
  std::expected<void, SessionError> write_video(std::span<const uint8_t> access_unit, bool keyframe, Instant now);
  std::expected<void, SessionError> send_present(const core::messages::Present& m);
  std::expected<void, SessionError> send_ptz_state(const core::messages::PtzState& m);
  std::expected<void, SessionError> send_offer_room(const core::messages::OfferRoom& m);
  std::expected<void, SessionError> send_offer_withdrawn(const core::messages::OfferWithdrawn& m);
  std::expected<void, SessionError> send_room_state(const core::messages::RoomState& m);
  std::expected<void, SessionError> send_channel_error(core::error::ErrorCode code);
  std::expected<void, SessionError> request_screen_keyframe();

  core::session::Phase phase() const { return core_.phase(); }
  std::optional<std::string_view> hold_id() const { return core_.hold_id(); }
  bool closed() const { return closed_; }
  Instant latest() const { return latest_; }
  const peer::Peer& peer() const { return peer_; }

 private:
  BoxSession(peer::Peer peer, core::session::BoxSession core, const core::messages::Nonce16& nonce_b, diag::Diag diag,
             Instant now);

  void touch(Instant now) { latest_ = std::max(latest_, now); }
  void emit(std::string_view name, diag::Level level, std::vector<diag::Field> fields = {}) const;
  void feed(const Context& ctx, core::session::Input input);
  void apply(std::vector<core::session::Action> actions);
  void settle(const Context& ctx);
  void set_detail(std::string detail);
  void replace_detail(std::string detail) { detail_ = std::move(detail); }
  void refuse(const Context& ctx, core::error::ErrorCode code, std::string detail);
  void on_offer(const Context& ctx, const signal::Signal& s);
  void try_go_live(const Context& ctx);
  void on_video(peer::PeerEvent::Video& video);
  void on_channel_data(const Context& ctx, const std::vector<uint8_t>& bytes);
  void auto_keyframe_request();
  live::Ends ends() { return {peer_, outputs_}; }
  void move_transmits();
  bool granted(core::messages::Scope s) const;
  std::expected<void, SessionError> check_live() const;
  std::expected<void, SessionError> send_message(const std::vector<uint8_t>& bytes, std::string_view dropped);

  diag::Diag diag_;
  peer::Peer peer_;
  core::session::BoxSession core_;
  std::deque<Output> outputs_;
  std::vector<BoxNotice> notices_;
  Instant latest_;
  core::messages::Nonce16 nonce_b_{};
  std::optional<std::string> detail_;
  bool connected_ = false;
  bool channel_open_ = false;
  std::optional<core::messages::Fp32> expected_fp_;
  bool offer_seen_ = false;
  live::MediaState media_;
  bool closed_ = false;
};

// BoxSession { phase: Live, hold_id: "hold-1", closed: false, .. }
std::ostream& operator<<(std::ostream& os, const BoxSession& s);

}  // namespace talpontiq::session::box_session
