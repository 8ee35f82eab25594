#include "protocol/client/session/session.h"

#include <pthread.h>

#include "protocol/client/pairing.h"
#include "protocol/client/session/start.h"
#include "protocol/core/keys.h"
#include "protocol/media/h264.h"
#include "protocol/session/peer.h"

namespace talpontiq::client::session {

using core::messages::Scope;
namespace cs = ::talpontiq::session::client_session;

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    shut_down();
    p_ = std::move(o.p_);
  }
  return *this;
}

Session::~Session() {
  shut_down();
}

std::expected<Session, Error> Session::connect(ClientConfig config, EventSink events, StartOptions options) {
  auto box = http::box_socket_addr(config.url);
  if (!box) return std::unexpected(box.error());
  auto fd = bind_toward(box->address);
  if (!fd) return std::unexpected(Error::network_errno(fd.error()));
  auto udp = std::make_unique<UdpSocket>(*fd);
  auto local = udp->local();
  if (!local) return std::unexpected(Error::network_errno(local.error()));
  auto signaling = open_signaling(config.url, box->address, box->host, config.pin, options.timeouts, options.diag);
  if (!signaling) return std::unexpected(signaling.error());
  // The loop sleeps until a datagram, a signal or work from this handle arrives, or its next deadline.
  auto wake = Wake::create();
  udp->watch(signaling->stream().fd(), wake);
  auto trusted = core::keys::TrustedKey::create(config.authority_kid, config.authority_key);
  if (!trusted) return std::unexpected(Error::key(core::error::describe(trusted.error())));
  core::messages::Nonce16 nonce{};
  if (!options.entropy(nonce)) return std::unexpected(Error::key("no randomness"));

  cs::ClientSessionConfig sc{
      core::keys::TrustedCloudKeys(std::move(*trusted)),
      config.grant.grant,
      {*local},
      [key = config.key](std::span<const uint8_t> bytes) { return key.sign(bytes); },
      nonce,
      config.key.public_key(),
      options.diag,
      {},
  };
  const int64_t now = tal::base::SystemClock::instance().monotonicNanos();
  auto client = cs::ClientSession::create(std::move(sc), now);
  if (!client) return std::unexpected(Error::session_error(client.error()));

  const bool speaker =
      std::find(config.grant.scopes.begin(), config.grant.scopes.end(), Scope::Speaker) != config.grant.scopes.end();
  auto link = LinkKit::of(config);
  auto [command_tx, command_rx] = tal::base::channel<Command>();
  auto [screen_tx, screen_rx] = tal::base::bounded_channel<ScreenUnit>(kScreenChannelCapacity);
  auto parts = std::make_unique<Parts>(Parts{std::move(command_tx), std::move(screen_tx), std::make_shared<Counters>(),
                                             std::make_shared<Gate>(), std::make_shared<speaker::Queue>(), link,
                                             std::make_shared<SignGate>(), options.http, std::nullopt});

  IoParts io{std::make_unique<WebSocketSignals>(std::move(*signaling)),
             std::move(udp),
             *local,
             std::move(command_rx),
             std::move(screen_rx),
             parts->gate,
             parts->counters,
             parts->speaker,
             speaker,
             config.decode_audio,
             config.grant.role,
             std::move(events),
             &tal::base::SystemClock::instance(),
             {},
             options.diag,
             wake};
  Renewal renewal(config.grant,
                  Renewal::over_api(config.url, config.pin, gated(config.key, parts->renew_signing), options.http),
                  link->grant, tal::base::SystemClock::instance(), options.diag);
  auto loop = std::make_shared<Io>(std::move(*client), std::move(io), std::move(renewal));
  try {
    parts->io.emplace([loop]() mutable {
      // Linux keeps 15 characters of a thread's name.
      pthread_setname_np(pthread_self(), "talpontiq-sessi");
      try {
        loop->run();
      } catch (...) {
      }
      loop.reset();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(Error::network(e.what()));
  }
  return Session(std::move(parts));
}

std::expected<void, SendError> Session::check(std::optional<Scope> needed) const {
  if (p_->gate->ended.load(std::memory_order_relaxed)) return std::unexpected(SendError::ended());
  if (!p_->gate->live.load(std::memory_order_relaxed)) return std::unexpected(SendError::not_live());
  if (needed && !p_->gate->granted().contains(*needed)) return std::unexpected(SendError::scope_not_granted(*needed));
  return {};
}

std::expected<void, SendError> Session::command(Command::Kind c) const {
  if (!p_->commands.try_send(Command{std::move(c)})) return std::unexpected(SendError::ended());
  return {};
}

std::expected<void, SendError> Session::present(bool on) const {
  if (auto ok = check(Scope::ScreenToTv); !ok) return ok;
  return command(Command::Present{core::messages::Present{on, std::nullopt}});
}

void Session::request_keyframe() const {
  (void)command(Command::RequestKeyframe{});
}

std::expected<void, SendError> Session::send_screen(std::vector<uint8_t> unit, bool keyframe) const {
  if (auto ok = check(Scope::ScreenToTv); !ok) return ok;
  if (unit.empty()) return std::unexpected(SendError::invalid_media("empty access unit"));
  if (unit.size() > kMaxScreenUnit) return std::unexpected(SendError::invalid_media("access unit is too large"));
  const bool three = unit.size() >= 3 && unit[0] == 0 && unit[1] == 0 && unit[2] == 1;
  const bool four = unit.size() >= 4 && unit[0] == 0 && unit[1] == 0 && unit[2] == 0 && unit[3] == 1;
  if (!three && !four) return std::unexpected(SendError::invalid_media("access unit is not annex b"));
  if (keyframe && !(media::h264::has_sps(unit) && media::h264::has_pps(unit)))
    return std::unexpected(SendError::invalid_media("keyframe without in-band SPS and PPS"));
  auto sent =
      p_->screen.try_send(ScreenUnit{std::move(unit), keyframe, tal::base::SystemClock::instance().monotonicNanos()});
  if (!sent) {
    return std::unexpected(sent.error() == tal::base::TrySendError::Full ? SendError::queue_full()
                                                                         : SendError::ended());
  }
  return {};
}

std::expected<void, SendError> Session::send_speaker_pcm(std::span<const int16_t> samples) const {
  if (auto ok = check(Scope::Speaker); !ok) return ok;
  if (samples.empty()) return std::unexpected(SendError::invalid_media("no samples"));
  if (samples.size() > 48000) return std::unexpected(SendError::invalid_media("too many samples in one call"));
  if (!p_->speaker->push(samples)) return std::unexpected(SendError::queue_full());
  return {};
}

std::expected<void, SendError> Session::send_profile(std::string_view name) const {
  if (!core::messages::display_name_is_valid(name))
    return std::unexpected(SendError::invalid_media("not a name the room shows"));
  return send_profile_unchecked(name);
}

std::expected<void, SendError> Session::send_profile_unchecked(std::string_view name) const {
  if (auto ok = check(std::nullopt); !ok) return ok;
  return command(Command::Profile{core::messages::Profile::named(std::string(name))});
}

std::expected<void, SendError> Session::withdraw_profile() const {
  if (auto ok = check(std::nullopt); !ok) return ok;
  return command(Command::Profile{core::messages::Profile{std::nullopt}});
}

std::expected<void, SendError> Session::set_camera_in_use(bool in_use) const {
  if (auto ok = check(std::nullopt); !ok) return ok;
  return command(Command::CameraInUse{in_use});
}

std::expected<void, SendError> Session::show_tv_picture() const {
  if (auto ok = check(std::nullopt); !ok) return ok;
  return command(Command::ShowTvPicture{});
}

std::array<uint64_t, 4> Session::stats() const {
  const Counters& c = *p_->counters;
  return {c.video_frames.load(std::memory_order_relaxed), c.keyframes.load(std::memory_order_relaxed),
          c.video_bytes.load(std::memory_order_relaxed), c.audio_packets.load(std::memory_order_relaxed)};
}

std::expected<Grant, Error> Session::accept_room(uint64_t offer, std::span<const Scope> scopes) const {
  const LinkKit& l = *p_->link;
  const uint64_t now = http::unix_seconds(tal::base::SystemClock::instance().wallNanos());
  return http::accept_room(l.url, l.pin, l.authority(), l.grant->get(), l.key, offer, scopes, now, p_->http);
}

std::expected<void, Error> Session::decline_room(uint64_t offer) const {
  const LinkKit& l = *p_->link;
  const uint64_t now = http::unix_seconds(tal::base::SystemClock::instance().wallNanos());
  return http::decline_room(l.url, l.pin, l.grant->get(), l.key, offer, now, p_->http);
}

ClientConfig Session::config_for(Grant grant) const {
  return p_->link->config_for(std::move(grant));
}

void Session::leave(Session session) {
  if (session.p_) (void)session.command(Command::Leave{});
  session.shut_down();
}

void Session::close(Session session) {
  session.shut_down();
}

void Session::shut_down() {
  if (!p_) return;
  (void)command(Command::ShutDown{});
  if (!p_->io) return;
  std::thread io = std::move(*p_->io);
  p_->io.reset();
  if (io.get_id() == std::this_thread::get_id()) {
    // Called from the event callback: the loop finishes on its own once the callback returns.
    io.detach();
  } else {
    io.join();
  }
  // A renewal thread may still run: once this returns, it no longer calls the caller's signer.
  p_->renew_signing->close();
}

}  // namespace talpontiq::client::session
