#include "protocol/client/session/io.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "protocol/client/detail/socket.h"
#include "protocol/client/pairing.h"
#include "protocol/session/peer.h"

namespace talpontiq::client::session {

namespace types = ::talpontiq::session::types;
using Event = types::SessionEvent;

std::shared_ptr<Wake> Wake::create() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<Wake>(new Wake(fd));
}

Wake::~Wake() {
  ::close(fd_);
}

void Wake::signal() const {
  const uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

bool Wake::drain() const {
  uint64_t count = 0;
  return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) && count > 0;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpSocket::watch(int signal_fd, std::shared_ptr<Wake> wake) {
  signal_fd_ = signal_fd;
  wake_ = std::move(wake);
}

DatagramSocket::Received UdpSocket::receive(std::span<uint8_t> buffer) {
  pollfd fds[3] = {{fd_, POLLIN, 0},
                   {watch_signals_ ? signal_fd_ : -1, POLLIN, 0},
                   {wake_ ? wake_->fd() : -1, POLLIN, 0}};
  const timespec wait{static_cast<time_t>(wait_ / 1'000'000'000), static_cast<long>(wait_ % 1'000'000'000)};
  const int ready = ::ppoll(fds, 3, &wait, nullptr);
  if (ready < 0 && errno != EINTR) {
    Received r;
    r.status = Received::Status::Failed;
    r.error = std::strerror(errno);
    return r;
  }
  if (fds[2].revents & POLLIN) (void)wake_->drain();
  if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLERR))) return {};
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
  Received r;
  if (n >= 0) {
    r.status = Received::Status::Datagram;
    r.size = static_cast<size_t>(n);
    r.from = ::talpontiq::session::peer::from_rtc(detail::from_sockaddr(from));
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    r.status = Received::Status::Nothing;
  } else {
    r.status = Received::Status::Failed;
    r.error = std::strerror(errno);
  }
  return r;
}

std::expected<void, std::string> UdpSocket::send(const SocketAddress& to, std::span<const uint8_t> bytes) {
  socklen_t len = 0;
  const sockaddr_storage ss = detail::to_sockaddr(::talpontiq::session::peer::to_rtc(to), &len);
  if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&ss), len) < 0)
    return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::expected<SocketAddress, int> UdpSocket::local() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::unexpected(errno);
  return ::talpontiq::session::peer::from_rtc(detail::from_sockaddr(ss));
}

namespace {

class RenewInto final : public RenewTarget {
 public:
  explicit RenewInto(::talpontiq::session::client_session::ClientSession& s) : s_(s) {}
  std::expected<void, ::talpontiq::session::error::SessionError> renew(std::span<const uint8_t> grant) override {
    return s_.renew(grant);
  }

 private:
  ::talpontiq::session::client_session::ClientSession& s_;
};

std::string text_of(const ::talpontiq::session::error::SessionError& e) {
  return ::talpontiq::session::error::describe(e);
}

}  // namespace

Io::Io(::talpontiq::session::client_session::ClientSession session, IoParts parts, std::optional<Renewal> renewal)
    : session_(std::move(session)),
      p_(std::move(parts)),
      renewal_(std::move(renewal)),
      pump_(p_.speaker, p_.speaker_granted, [diag = p_.diag](const speaker::Note& n) {
        diag.emit(n.name, n.warning ? DiagLevel::Warn : DiagLevel::Debug, {{"error", n.error}});
      }) {
  if (p_.decode_audio) {
    if (auto d = media::opus::Decoder::create()) decoder_.emplace(std::move(*d));
  }
  if (!p_.sleep) p_.sleep = [](int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); };
  if (p_.wake) {
    // Work handed over while the loop sleeps ends the sleep.
    auto wake = [w = p_.wake] { w->signal(); };
    p_.commands.set_waker(wake);
    p_.screen.set_waker(wake);
    p_.speaker->set_waker(wake);
    if (renewal_) renewal_->set_wake(wake);
  }
}

void Io::log(std::string_view name, DiagLevel level, std::string error) const {
  p_.diag.emit(name, level, {{"error", std::move(error)}});
}

uint64_t Io::unix_now() const {
  return http::unix_seconds(p_.clock->wallNanos());
}

void Io::run() {
  start();
  while (turn()) {
  }
}

void Io::start() {
  session_.start(p_.clock->monotonicNanos(), unix_now());
  buffer_.assign(kReceiveBuffer, 0);
  live_ = false;
}

bool Io::turn() {
  if (closed_) return false;
  auto deadline = flush();
  if (!deadline) {
    end();
    return false;
  }
  deadline_ = *deadline;
  signaling_stopped_ = false;
  signals_read_ = 0;
  signals_waiting_ = false;
  more_work_ = false;
  p_.signals->new_turn();
  const int64_t now = p_.clock->monotonicNanos();
  read_commands(now);
  if (signaling_open_) read_signaling(now, unix_now());
  if (live_ && send_media(now)) {
    deadline = flush();
    if (!deadline) {
      end();
      return false;
    }
    deadline_ = *deadline;
  }
  receive(now, deadline_);
  const int64_t later = p_.clock->monotonicNanos();
  if (later >= deadline_) session_.handle_timeout(later);
  if (live_ && renewal_) {
    RenewInto target(session_);
    renewal_->step(p_.clock->monotonicNanos(), live_, target);
  }
  return true;
}

std::optional<int64_t> Io::flush() {
  while (true) {
    types::Output out = session_.poll_output();
    if (auto* s = std::get_if<::talpontiq::session::signal::Signal>(&out)) {
      send_signal(s->to_json());
    } else if (auto* t = std::get_if<types::Transmit>(&out)) {
      if (auto sent = p_.socket->send(t->datagram.destination, t->datagram.contents); !sent)
        log("pontiq.udp_unsent", DiagLevel::Debug, sent.error());
    } else if (auto* e = std::get_if<Event>(&out)) {
      on_event(std::move(*e));
      if (closed_) return std::nullopt;
    } else {
      return std::get<types::Timeout>(out).at;
    }
  }
}

void Io::send_signal(const std::string& text) {
  // Once one signal could not go out the connection is of no more use; the session is ending.
  if (signal_broken_) return;
  ws::WriteResult r = p_.signals->write_text(text);
  if (r.status == ws::WriteResult::Status::Ok || r.status == ws::WriteResult::Status::WouldBlock)
    r = p_.signals->flush();
  for (int i = 0; i < kWriteRetries && r.status == ws::WriteResult::Status::WouldBlock; ++i) {
    p_.sleep(kMinWait);
    r = p_.signals->flush();
  }
  if (r.status == ws::WriteResult::Status::Ok) return;
  signal_broken_ = true;
  log("pontiq.signal_unsent", DiagLevel::Debug,
      r.status == ws::WriteResult::Status::WouldBlock ? std::string("the signalling socket stayed full") : r.error);
  // A signal that cannot be written is the transport failing, not the application letting go.
  session_.end_transport("signal-unsent");
}

void Io::on_event(Event event) {
  if (auto* w = event.as<Event::Welcomed>()) {
    granted_ = w->scopes.members();
    p_.gate->scopes.store(w->scopes.bits(), std::memory_order_relaxed);
  } else if (event.is<Event::Live>()) {
    live_ = true;
    p_.gate->live.store(true, std::memory_order_relaxed);
    (void)session_.request_keyframe();
    p_.events(ClientEvent{ClientEvent::Connected{granted_, p_.role, session_.hold_id()}});
  } else if (auto* v = event.as<Event::Video>()) {
    p_.counters->video_frames.fetch_add(1, std::memory_order_relaxed);
    p_.counters->video_bytes.fetch_add(v->data.size(), std::memory_order_relaxed);
    if (v->keyframe) p_.counters->keyframes.fetch_add(1, std::memory_order_relaxed);
    p_.events(ClientEvent{ClientEvent::Video{std::move(v->data), v->rtp_timestamp, v->keyframe}});
  } else if (auto* a = event.as<Event::Audio>()) {
    p_.counters->audio_packets.fetch_add(1, std::memory_order_relaxed);
    std::optional<std::vector<int16_t>> pcm;
    if (decoder_) {
      std::vector<int16_t> out(speaker::kFrameSamples, 0);
      if (auto n = decoder_->decode(a->data, out)) {
        out.resize(std::min<size_t>(*n, speaker::kFrameSamples));
        pcm = std::move(out);
      }
    }
    p_.events(ClientEvent{ClientEvent::Audio{std::move(a->data), a->rtp_timestamp, std::move(pcm)}});
  } else if (event.is<Event::KeyframeWanted>()) {
    p_.events(ClientEvent{ClientEvent::KeyframeWanted{}});
  } else if (auto* r = event.as<Event::RoomState>()) {
    p_.events(ClientEvent{ClientEvent::Room{r->state}});
  } else if (auto* pr = event.as<Event::Present>()) {
    if (pr->replaced) p_.events(ClientEvent{ClientEvent::PresentReplaced{}});
  } else if (auto* o = event.as<Event::RoomOffered>()) {
    p_.events(ClientEvent{ClientEvent::Offered{o->offer, o->expires_in_s}});
  } else if (auto* w2 = event.as<Event::OfferWithdrawn>()) {
    p_.events(ClientEvent{ClientEvent::OfferWithdrawn{w2->offer}});
  } else if (auto* g = event.as<Event::GrantRenewed>()) {
    p_.events(ClientEvent{ClientEvent::Renewed{g->exp}});
  } else if (auto* c = event.as<Event::Closed>()) {
    p_.gate->ended.store(true, std::memory_order_relaxed);
    closed_ = true;
    p_.events(ClientEvent{ClientEvent::Closed{c->reason, std::move(c->detail)}});
  }
}

void Io::read_commands(int64_t now) {
  if (auto* closing = std::get_if<Closing>(&leave_)) {
    if (now >= closing->at) {
      session_.close();
      more_work_ = true;
    }
    return;
  }
  while (true) {
    auto got = p_.commands.try_recv();
    if (!got && got.error() == tal::base::TryRecvError::Empty) return;
    more_work_ = true;
    const bool shut_down = !got || std::holds_alternative<Command::ShutDown>(got->kind);
    if (shut_down) {
      if (auto* leaving = std::get_if<Leaving>(&leave_)) {
        leave_ = Closing{leaving->since + kLeaveGrace};
      } else {
        session_.close();
      }
      return;
    }
    std::visit(
        [&](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, Command::RequestKeyframe>) {
            (void)session_.request_keyframe();
          } else if constexpr (std::is_same_v<C, Command::Profile>) {
            if (auto r = session_.send_profile(c.profile); !r)
              log("pontiq.profile_unsent", DiagLevel::Debug, text_of(r.error()));
          } else if constexpr (std::is_same_v<C, Command::Present>) {
            if (auto r = session_.send_present(c.present.present, false); !r)
              log("pontiq.present_unsent", DiagLevel::Debug, text_of(r.error()));
          } else if constexpr (std::is_same_v<C, Command::ShowTvPicture>) {
            if (auto r = session_.send_show_tv_picture(); !r)
              log("pontiq.tv_picture_unsent", DiagLevel::Debug, text_of(r.error()));
          } else if constexpr (std::is_same_v<C, Command::CameraInUse>) {
            if (auto r = session_.send_camera_use(c.in_use); !r)
              log("pontiq.camera_use_unsent", DiagLevel::Debug, text_of(r.error()));
          } else if constexpr (std::is_same_v<C, Command::Leave>) {
            if (auto r = session_.send_leave(); !r) log("pontiq.leave_unsent", DiagLevel::Debug, text_of(r.error()));
            leave_ = Leaving{now};
          }
        },
        got->kind);
  }
}

void Io::read_signaling(int64_t now, uint64_t unix) {
  while (true) {
    if (signals_read_ >= kSignalsPerTurn) {
      signals_waiting_ = true;
      return;
    }
    ws::ReadResult r = p_.signals->read();
    switch (r.status) {
      case ws::ReadResult::Status::WouldBlock:
        if (r.more) signals_waiting_ = true;
        return;
      case ws::ReadResult::Status::Failed:
        if (r.too_large) {
          // A message over the bound is a signal this side refuses, like a malformed one.
          log("pontiq.signal_refused", DiagLevel::Info, r.error);
          session_.end_transport("signal-refused");
          signaling_stopped_ = true;
          return;
        }
        log("pontiq.signaling_closed", DiagLevel::Debug, r.error);
        signaling_open_ = false;
        session_.handle_signaling_closed(now);
        return;
      case ws::ReadResult::Status::Message:
        ++signals_read_;
        break;
    }
    switch (r.message.kind) {
      case ws::Message::Kind::Text: {
        auto signal = ::talpontiq::session::signal::Signal::from_json(r.message.data);
        if (!signal) {
          log("pontiq.signal_refused", DiagLevel::Info, ::talpontiq::session::signal::describe(signal.error()));
          session_.end_transport("signal-refused");
          signaling_stopped_ = true;
          return;
        }
        session_.handle_signal(*signal, now, unix);
        more_work_ = true;
        break;
      }
      case ws::Message::Kind::Close:
        signaling_open_ = false;
        session_.handle_signaling_closed(now);
        return;
      default:
        break;
    }
  }
}

bool Io::send_media(int64_t now) {
  bool wrote = false;
  if (auto unit = p_.screen.try_recv()) {
    wrote = true;
    if (p_.screen.size() > 0) more_work_ = true;
    if (auto r = session_.write_screen(unit->data, unit->keyframe, unit->queued_at); !r)
      log("pontiq.screen_unsent", DiagLevel::Debug, text_of(r.error()));
  }
  (void)now;
  const bool spoke = pump_.pump([this](std::span<const uint8_t> packet, uint64_t index,
                                       int64_t at) { return session_.write_speaker(packet, index, at); },
                                *p_.clock);
  return wrote || spoke;
}

void Io::receive(int64_t now, int64_t deadline) {
  // The wait ends at the session's deadline, the end of a leave's grace or the renewal's next step,
  // whichever comes first. What this turn's commands and signals made the session send goes out with the
  // next turn's flush, and screen units and signalling left for the next turn are taken then: none of
  // them is waited for.
  int64_t until = deadline;
  if (const auto* closing = std::get_if<Closing>(&leave_)) until = std::min(until, closing->at);
  if (live_ && renewal_) {
    if (auto next = renewal_->next_at(now)) until = std::min(until, *next);
  }
  const int64_t wait =
      signals_waiting_ || more_work_ ? 0 : std::clamp<int64_t>(until > now ? until - now : 0, kMinWait, kMaxWait);
  p_.socket->watch_signals(signaling_open_);
  p_.socket->set_wait(wait);
  DatagramSocket::Received r = p_.socket->receive(buffer_);
  switch (r.status) {
    case DatagramSocket::Received::Status::Datagram:
      // A signal the box sent before this datagram (its bye before it closes the transport) goes first,
      // unless a refused signal has already stopped reading for this turn.
      if (signaling_open_ && !signaling_stopped_) read_signaling(now, unix_now());
      session_.handle_datagram(
          types::Datagram{std::vector<uint8_t>(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(r.size)),
                          r.from, p_.local},
          now);
      break;
    case DatagramSocket::Received::Status::Nothing:
      break;
    case DatagramSocket::Received::Status::Failed:
      log("pontiq.udp_failed", DiagLevel::Debug, r.error);
      break;
  }
}

void Io::end() {
  if (!p_.signals->closed()) (void)p_.signals->write_close();
  (void)p_.signals->flush();
  (void)p_.signals->flush();
  buffer_.clear();
  buffer_.shrink_to_fit();
}

}  // namespace talpontiq::client::session
