#pragma once
// The session a C session handle holds: its start (the UDP socket toward the box, the signalling
// WebSocket, the client session and the I/O thread) and the calls that check the gate and hand work
// to that thread. Nothing here blocks on the network except start, accept_room and decline_room.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "protocol/client/error.h"
#include "protocol/client/http.h"
#include "protocol/client/session/io.h"
#include "protocol/client/session/link.h"
#include "protocol/client/session/shared.h"
#include "protocol/client/session/speaker.h"
#include "protocol/client/tls.h"

namespace talpontiq::client::session {

struct StartOptions {
  tls::Timeouts timeouts;  // of the signalling connection
  http::Options http;      // of the signed requests and renewals
  EntropySource entropy = os_entropy;
  Diag diag;
};

class Session {
 public:
  static std::expected<Session, Error> connect(ClientConfig config, EventSink events, StartOptions options = {});

  Session(Session&&) noexcept = default;
  Session& operator=(Session&& o) noexcept;
  ~Session();

  std::expected<void, SendError> present(bool on) const;
  void request_keyframe() const;
  std::expected<void, SendError> send_screen(std::vector<uint8_t> unit, bool keyframe) const;
  std::expected<void, SendError> send_speaker_pcm(std::span<const int16_t> samples) const;
  std::expected<void, SendError> send_profile(std::string_view name) const;
  std::expected<void, SendError> send_profile_unchecked(std::string_view name) const;
  std::expected<void, SendError> withdraw_profile() const;
  std::expected<void, SendError> set_camera_in_use(bool in_use) const;
  std::expected<void, SendError> show_tv_picture() const;
  // Video frames, keyframes, video bytes, audio packets.
  std::array<uint64_t, 4> stats() const;
  std::expected<Grant, Error> accept_room(uint64_t offer, std::span<const core::messages::Scope> scopes) const;
  std::expected<void, Error> decline_room(uint64_t offer) const;
  ClientConfig config_for(Grant grant) const;

  // Leave tells the box first; both end the I/O thread and wait for it (except from that thread).
  static void leave(Session session);
  static void close(Session session);
  void shut_down();

  const Gate& gate() const { return *p_->gate; }
  const speaker::Queue& speaker_queue() const { return *p_->speaker; }

 private:
  struct Parts {
    tal::base::Sender<Command> commands;
    tal::base::Sender<ScreenUnit> screen;
    std::shared_ptr<Counters> counters;
    std::shared_ptr<Gate> gate;
    std::shared_ptr<speaker::Queue> speaker;
    std::shared_ptr<LinkKit> link;
    std::shared_ptr<SignGate> renew_signing;
    http::Options http;
    std::optional<std::thread> io;
  };
  explicit Session(std::unique_ptr<Parts> p) : p_(std::move(p)) {}
  std::expected<void, SendError> check(std::optional<core::messages::Scope> needed) const;
  std::expected<void, SendError> command(Command::Kind c) const;

  std::unique_ptr<Parts> p_;
};

}  // namespace talpontiq::client::session
