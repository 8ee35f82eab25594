#pragma once
// The client's half of one media session with a room box, as a state machine without I/O: the
// signed hello, the box's welcome, the SDP offer and answer, the DTLS check, the live phase and
// every way it ends. The owner feeds signals, datagrams, timeouts and requests, and takes outputs
// with poll_output until it gets a Timeout.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core/keys.h"
#include "protocol/core/messages.h"
#include "protocol/core/verify.h"
#include "protocol/session/diag.h"
#include "protocol/session/error.h"
#include "protocol/session/live.h"
#include "protocol/session/peer.h"
#include "protocol/session/sdp_checker.h"
#include "protocol/session/signal.h"
#include "protocol/session/types.h"

namespace talpontiq::session::client_session {

using core::session::CloseReason;
using error::SessionError;
using types::Datagram;
using types::Instant;
using types::Output;
using types::SocketAddress;

struct ClientSessionConfig {
  core::keys::TrustedCloudKeys trusted;
  std::vector<uint8_t> grant;  // the signed hold grant, as the box issued it
  std::vector<SocketAddress> local_candidates;
  core::verify::HelloSigner signer;
  core::messages::Nonce16 nonce_c{};
  core::messages::PublicKey65 client_pub{};
  // Where diagnostics go (dropped when empty) and how the engine is built (the real one when empty).
  diag::Diag diag;
  peer::EngineFactory engine;
};
// Shows the trusted keys and the candidates only.
std::ostream& operator<<(std::ostream& os, const ClientSessionConfig& c);

enum class State : uint8_t { Idle, AwaitWelcome, AwaitAnswer, Connecting, Live, Draining, Closed };
std::string_view describe(State s);
std::ostream& operator<<(std::ostream& os, State s);

inline constexpr Instant kNanosPerMilli = 1'000'000;
inline constexpr Instant kNanosPerSecond = 1'000'000'000;
inline constexpr Instant kHelloTimeout = 10 * kNanosPerSecond;
inline constexpr Instant kConnectTimeout = 15 * kNanosPerSecond;
inline constexpr Instant kDrainGrace = 250 * kNanosPerMilli;
inline constexpr Instant kIdleWake = 3600 * kNanosPerSecond;
inline constexpr Instant kRoomStateSilence = 12 * kNanosPerSecond;
inline constexpr Instant kKeyframeRequestGap = 500 * kNanosPerMilli;
inline constexpr uint64_t kWelcomeSkewSeconds = 60;

class ClientSession {
 public:
  static std::expected<ClientSession, SessionError> create(ClientSessionConfig config, Instant now);

  ClientSession(ClientSession&&) noexcept = default;
  ClientSession& operator=(ClientSession&&) noexcept = default;

  void start(Instant now, uint64_t ts);
  void handle_signal(const signal::Signal& signal, Instant now, uint64_t wall_unix);
  void handle_datagram(const Datagram& datagram, Instant now);
  void handle_timeout(Instant now);
  void handle_signaling_closed(Instant now);
  void close();
  // Ends the session as transport-closed with the owner's own detail: its signalling went wrong on its
  // side (a message it could not read or could not write), which is not the application's release.
  void end_transport(std::string detail);
  Output poll_output();
  void flush_transmits();

  // The live phase.
  std::expected<void, SessionError> write_screen(std::span<const uint8_t> access_unit, bool keyframe, Instant at);
  std::expected<void, SessionError> write_speaker(std::span<const uint8_t> packet, uint64_t sample_index, Instant at);
  std::expected<void, SessionError> request_keyframe();
  std::expected<void, SessionError> renew(std::span<const uint8_t> grant);
  std::expected<void, SessionError> send_leave();
  std::expected<void, SessionError> send_present(bool present, bool replaced);
  std::expected<void, SessionError> send_profile(const core::messages::Profile& profile);
  std::expected<void, SessionError> send_camera_use(bool in_use);
  std::expected<void, SessionError> send_show_tv_picture();
  std::expected<void, SessionError> send_ptz(const core::messages::PtzRequest& request);

  State state() const { return state_; }
  const std::string& hold_id() const { return handshake_.grant().hold_id; }
  Instant latest() const { return latest_; }
  const peer::Peer& peer() const { return peer_; }

 private:
  struct Deadline {
    Instant at;
    CloseReason reason;
  };

  ClientSession(ClientSessionConfig config, peer::Peer peer, core::verify::ClientHandshake handshake, Instant now);

  void touch(Instant now);
  void settle();
  void finish(CloseReason reason, std::string detail);
  void send_error(core::error::ErrorCode code, std::optional<uint64_t> retry_after = std::nullopt);
  void reject_wrong_box(std::string detail);
  void reject_wrong_box_dtls();
  live::Ends ends() { return {peer_, outputs_}; }
  void move_transmits();
  void try_go_live();
  void on_welcome(const signal::Signal& signal, Instant now, uint64_t wall_unix);
  void on_answer(const signal::Signal& signal);
  void on_error_signal(const signal::Signal& signal);
  void on_video(peer::PeerEvent::Video& video);
  void on_channel_data(const std::vector<uint8_t>& bytes);
  void auto_keyframe_request();
  std::expected<void, SessionError> check_live() const;
  std::expected<void, SessionError> send_message(const std::vector<uint8_t>& bytes, std::string_view dropped);

  diag::Diag diag_;
  core::keys::TrustedCloudKeys trusted_;
  core::verify::HelloSigner signer_;
  peer::Peer peer_;
  core::verify::ClientHandshake handshake_;
  State state_ = State::Idle;
  std::optional<Deadline> deadline_;
  Instant latest_;
  std::optional<core::verify::VerifiedWelcome> welcome_;
  std::optional<::talpontiq::session::sdp::Summary> offer_summary_;
  std::deque<Output> outputs_;
  bool connected_ = false;
  bool channel_open_ = false;
  // Live phase.
  live::MediaState media_;
  Instant last_room_state_;
  bool watchdog_fired_ = false;
};

std::ostream& operator<<(std::ostream& os, const ClientSession& s);

}  // namespace talpontiq::session::client_session
