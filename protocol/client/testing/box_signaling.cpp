// The test box's signalling side: the WebSocket at "/pontiq" (RFC 6455 server frames) and, per
// session, a UDP socket on 127.0.0.1 with a box session, on a thread of its own.

#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "base/clock.h"
#include "protocol/client/detail/socket.h"
#include "protocol/client/testing/test_box.h"
#include "protocol/client/ws.h"
#include "protocol/media/opus.h"
#include "protocol/session/peer.h"
#include "protocol/session/signal.h"

namespace talpontiq::client::testing {

namespace bs = ::talpontiq::session::box_session;
namespace types = ::talpontiq::session::types;
using types::Instant;

struct TestBox::Media {
  std::mutex mutex;  // guards actions
  std::deque<Action> actions;
  std::optional<bs::BoxSession> box;
  Instant now = 0;
  uint64_t audio_index = 0;  // samples of room audio played to this session so far
  bool live = false;
  bool done = false;
  std::vector<std::string> raw;  // text frames to write as they stand
};

namespace {

constexpr Instant kTick = 500'000'000;

// One client frame (always masked) from the front of `in`; none while incomplete.
struct Frame {
  uint8_t opcode = 0;
  std::string payload;
};

std::optional<Frame> next_frame(std::string& in) {
  if (in.size() < 2) return std::nullopt;
  const auto* b = reinterpret_cast<const uint8_t*>(in.data());
  size_t at = 2;
  uint64_t len = b[1] & 0x7f;
  if (len == 126) {
    if (in.size() < 4) return std::nullopt;
    len = (uint64_t{b[2]} << 8) | b[3];
    at = 4;
  } else if (len == 127) {
    if (in.size() < 10) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
    at = 10;
  }
  const bool masked = b[1] & 0x80;
  const size_t mask_at = at;
  if (masked) at += 4;
  if (in.size() < at + len) return std::nullopt;
  Frame f;
  f.opcode = b[0] & 0x0f;
  f.payload = in.substr(at, len);
  if (masked) {
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ in[mask_at + i % 4]);
  }
  in.erase(0, at + len);
  return f;
}

// Appends, dropping the oldest half once twice the kept number is held.
template <typename T>
void keep_latest(std::vector<T>& list, T item) {
  if (list.size() >= 2 * TestBox::kSeenKept)
    list.erase(list.begin(), list.begin() + static_cast<ptrdiff_t>(TestBox::kSeenKept));
  list.push_back(std::move(item));
}

std::string server_frame(uint8_t opcode, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xff));
  }
  out.append(payload);
  return out;
}

std::string header(std::string_view head, std::string_view name) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string key = "\r\n" + std::string(name) + ":";
  const size_t at = lower.find(key);
  if (at == std::string::npos) return {};
  size_t start = at + key.size();
  const size_t end = head.find("\r\n", start);
  std::string v(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
  while (!v.empty() && v.front() == ' ') v.erase(0, 1);
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

}  // namespace

std::optional<Reply> signaling_upgrade(const Recorded& r, std::function<void(Connection)> take) {
  if (r.method != "GET" || r.target.substr(0, r.target.find('?')) != "/pontiq") return std::nullopt;
  const std::string key = header(r.head, "sec-websocket-key");
  if (key.empty()) return Reply::http(400, "{\"error\":\"not a websocket upgrade\"}");
  Reply reply{
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
          ws::accept_value(key) + "\r\n\r\n",
      Reply::Then::Hold};
  reply.take_over = std::move(take);
  return reply;
}

TestBox::~TestBox() {
  stopping_ = true;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(media_threads_);
  }
  for (auto& t : threads) t.join();
}

TestBox::Seen TestBox::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

bool TestBox::wait_for(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds within) const {
  const auto until = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < until) {
    if (done(seen())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done(seen());
}

void TestBox::post(Action a) {
  std::lock_guard lock(mutex_);
  for (auto& m : media_) {
    std::lock_guard ml(m->mutex);
    if (!m->done) m->actions.push_back(a);
  }
}

void TestBox::send_room_state(const core::messages::RoomState& state) {
  post([state](Media& m) { (void)m.box->send_room_state(state); });
}
void TestBox::offer_room(uint64_t offer, uint64_t expires_in_s) {
  post([=](Media& m) { (void)m.box->send_offer_room(core::messages::OfferRoom{offer, expires_in_s}); });
}
void TestBox::withdraw_offer(uint64_t offer) {
  post([=](Media& m) { (void)m.box->send_offer_withdrawn(core::messages::OfferWithdrawn{offer}); });
}
void TestBox::replace_present() {
  post([](Media& m) {
    (void)m.box->send_present(core::messages::Present{false, core::messages::PresentReason::Replaced});
  });
}
void TestBox::send_video(std::vector<uint8_t> unit, bool keyframe) {
  post([unit = std::move(unit), keyframe](Media& m) { (void)m.box->write_video(unit, keyframe, m.now); });
}
void TestBox::send_audio(std::vector<uint8_t> packet) {
  // Every packet is one frame later than the last: a session refuses audio whose index does not move.
  post([packet = std::move(packet)](Media& m) {
    (void)m.box->write_audio(packet, m.audio_index, m.now);
    m.audio_index += media::opus::kFrameSamples;
  });
}
void TestBox::close_sessions(core::session::CloseReason reason) {
  using core::session::CloseReason;
  // Where the box's clock or epoch must get to: a renewed grant runs at most a lifetime from now, so past
  // that and the skew every grant has expired; one epoch up retires every grant issued so far.
  const uint64_t expired_at = now() + config_.lifetime_s + box_config_.skew + 1;
  const uint64_t next_epoch = epoch_.load() + 1;
  post([this, reason, expired_at, next_epoch](Media& m) {
    std::lock_guard lock(mutex_);
    // What the engine already reported (the data channel opening, say) is settled first, at the box's
    // present time, so the close meets the session in the state its peer sees.
    m.box->handle_timeout(bs::Context{box_config_, box_state_, now()}, m.now, epoch_.load());
    if (reason == CloseReason::Expired || reason == CloseReason::Superseded) {
      if (reason == CloseReason::Expired && now() < expired_at) clock_skip_ += expired_at - now();
      if (reason == CloseReason::Superseded && epoch_.load() < next_epoch) epoch_ = next_epoch;
      // The next tick ends the session so, as a real box's would.
      m.box->handle_timeout(bs::Context{box_config_, box_state_, now()}, m.now, epoch_.load());
    } else {
      m.box->close(bs::Context{box_config_, box_state_, now()}, reason, m.now);
    }
  });
}
void TestBox::tick_now() {
  post([this](Media& m) {
    std::lock_guard lock(mutex_);
    m.box->handle_timeout(bs::Context{box_config_, box_state_, now()}, m.now, epoch_.load());
  });
}
void TestBox::send_raw_signal(std::string text) {
  post([text = std::move(text)](Media& m) { m.raw.push_back(text); });
}
void TestBox::set_reading(bool on) {
  reading_ = on;
}
void TestBox::flood(Flood kind) {
  flood_ = kind;
}
void TestBox::set_supersede_on_accept(bool on) {
  supersede_on_accept_ = on;
}

void TestBox::take_signaling(Connection c) {
  auto m = std::make_shared<Media>();
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  media_.push_back(m);
  ++seen_.sessions;
  auto holder = std::make_shared<Connection>(std::move(c));
  media_threads_.emplace_back([this, m, holder] { run_media(m, std::move(*holder)); });
}

void TestBox::run_media(std::shared_ptr<Media> m, Connection c) {
  auto& clock = tal::base::SystemClock::instance();
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ::bind(udp, reinterpret_cast<sockaddr*>(&sin), len);
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&sin), &len);
  const auto port = ntohs(sin.sin_port);
  const types::SocketAddress local = types::SocketAddress::v4({127, 0, 0, 1}, port);
  core::messages::Nonce16 nonce{};
  [[maybe_unused]] auto got = getrandom(nonce.data(), nonce.size(), 0);
  const std::vector<types::SocketAddress> candidates{local};
  auto box = bs::BoxSession::create(clock.monotonicNanos(), now(), candidates, nonce);
  if (!box) {
    ::close(udp);
    return;
  }
  m->box.emplace(std::move(*box));
  auto ctx = [this] { return bs::Context{box_config_, box_state_, now()}; };

  std::string in;
  Instant wake = clock.monotonicNanos();
  bool socket_gone = false;
  auto finish = [&](const std::string& detail) {
    std::lock_guard lock(mutex_);
    seen_.closed.push_back(detail);
    if (m->live) --seen_.live;
    m->live = false;
  };
  bool closed_seen = false;
  std::string flood_out;  // flood bytes the socket has not taken yet
  bool flood_begun = false;
  Instant next_fill = 0;
  while (!stopping_) {
    const Flood flood = flood_.load();
    if (flood != Flood::None && !socket_gone && !config_.tls) {
      const Instant at = clock.monotonicNanos();
      if (flood_out.empty() && at >= next_fill) {
        // 8 KiB every 10 ms for the slow flood.
        const size_t chunk = flood == Flood::SlowPings ? 8192 : 65536;
        if (flood == Flood::SlowPings) next_fill = at + 10'000'000;
        // The first fragment of a text message, without its final bit.
        if (flood == Flood::EmptyContinuations && !flood_begun) flood_out = std::string{char(0x01), char(6)} + "begun-";
        flood_begun = true;
        // Continuations without their final bit: the message never ends.
        const std::string frame = flood == Flood::EmptyContinuations ? std::string{char(0x00), char(0)}
                                                                     : server_frame(0x9, std::string(125, 'p'));
        while (flood_out.size() < chunk) flood_out += frame;
      }
      const ssize_t n = ::send(c.fd(), flood_out.data(), flood_out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) flood_out.erase(0, static_cast<size_t>(n));
    }
    m->now = clock.monotonicNanos();
    const int longest = flood == Flood::Pings || flood == Flood::EmptyContinuations ? 0 : 10;
    const int wait_ms = static_cast<int>(std::clamp<Instant>((wake - m->now) / 1'000'000, 0, longest));
    pollfd p[2] = {{socket_gone || !reading_ ? -1 : c.fd(), POLLIN, 0}, {udp, POLLIN, 0}};
    if (!c.pending() || !reading_) ::poll(p, 2, wait_ms);
    m->now = clock.monotonicNanos();
    if (!socket_gone && reading_ && (c.pending() || (p[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
      char buf[16384];
      const int n = c.read(buf, sizeof buf);
      if (n <= 0) {
        socket_gone = true;
        std::lock_guard lock(mutex_);
        m->box->close(ctx(), core::session::CloseReason::TransportClosed, m->now);
      } else {
        in.append(buf, static_cast<size_t>(n));
        while (auto f = next_frame(in)) {
          if (f->opcode == 0x8) {
            c.write_all(server_frame(0x8, ""));
            socket_gone = true;
            std::lock_guard lock(mutex_);
            m->box->close(ctx(), core::session::CloseReason::TransportClosed, m->now);
            break;
          }
          if (f->opcode == 0x9) c.write_all(server_frame(0xA, f->payload));
          if (f->opcode != 0x1) continue;
          if (auto s = ::talpontiq::session::signal::Signal::from_json(f->payload)) {
            std::lock_guard lock(mutex_);
            m->box->handle_signal(ctx(), *s, m->now);
          }
        }
      }
    }
    if (p[1].revents & POLLIN) {
      std::vector<uint8_t> buf(2048);
      sockaddr_storage from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(udp, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n >= 0) {
        buf.resize(static_cast<size_t>(n));
        m->box->handle_datagram(
            types::Datagram{std::move(buf), ::talpontiq::session::peer::from_rtc(detail::from_sockaddr(from)), local},
            m->now);
      }
    }
    std::deque<Action> actions;
    {
      std::lock_guard lock(m->mutex);
      actions.swap(m->actions);
    }
    for (auto& a : actions) a(*m);
    for (auto& text : m->raw) {
      if (!socket_gone) c.write_all(server_frame(0x1, text));
    }
    m->raw.clear();
    if (m->now >= wake) {
      std::lock_guard lock(mutex_);
      m->box->handle_timeout(ctx(), m->now, epoch_.load());
    }
    // What the box session wants done.
    while (true) {
      types::Output out = m->box->poll_output();
      if (auto* s = std::get_if<::talpontiq::session::signal::Signal>(&out)) {
        if (!socket_gone) c.write_all(server_frame(0x1, s->to_json()));
      } else if (auto* t = std::get_if<types::Transmit>(&out)) {
        socklen_t dlen = 0;
        const sockaddr_storage to =
            detail::to_sockaddr(::talpontiq::session::peer::to_rtc(t->datagram.destination), &dlen);
        ::sendto(udp, t->datagram.contents.data(), t->datagram.contents.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), dlen);
      } else if (auto* e = std::get_if<types::SessionEvent>(&out)) {
        if (config_.on_event) config_.on_event(*e);
        std::lock_guard lock(mutex_);
        keep_latest(seen_.events, std::string(e->name()));
        if (e->is<types::SessionEvent::Leave>()) ++seen_.leaves;
        if (auto* shown = e->as<types::SessionEvent::Present>())
          ++(shown->present ? seen_.presents_on : seen_.presents_off);
        if (auto* v = e->as<types::SessionEvent::ScreenVideo>()) {
          keep_latest(seen_.screen_units, v->data);
          ++seen_.screen_count;
        }
        if (auto* a = e->as<types::SessionEvent::SpeakerAudio>()) {
          keep_latest(seen_.speaker_packets, a->data);
          ++seen_.speaker_count;
        }
        if (e->is<types::SessionEvent::Live>()) {
          m->live = true;
          ++seen_.live;
        }
        // The guest left: the box ends the hold as released. That also forgets the hold's hello
        // nonces; a box that kept them until they expire refuses the same client's fifth link within
        // the clock-skew window as rate-limited.
        if (config_.release_on_leave && e->is<types::SessionEvent::Leave>()) {
          m->box->close(ctx(), core::session::CloseReason::Released, m->now);
        }
        if (auto* cl = e->as<types::SessionEvent::Closed>()) {
          closed_seen = true;
          const std::string detail = cl->detail;
          if (m->live) --seen_.live;
          m->live = false;
          seen_.closed.push_back(detail);
        }
      } else {
        wake = std::min(std::get<types::Timeout>(out).at, m->now + kTick);
        break;
      }
    }
    if (closed_seen) break;
  }
  if (!closed_seen) finish("box stopped");
  if (!socket_gone) c.write_all(server_frame(0x8, ""));
  {
    std::lock_guard lock(m->mutex);
    m->done = true;
  }
  ::close(udp);
}

}  // namespace talpontiq::client::testing
