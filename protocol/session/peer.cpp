#include "protocol/session/peer.h"

#include <algorithm>
#include <exception>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "protocol/session/media_checks.h"

namespace talpontiq::session::peer {
namespace {

using diag::Level;

class RtcEngine final : public Engine {
 public:
  explicit RtcEngine(std::unique_ptr<rtc::Rtc> rtc) : rtc_(std::move(rtc)) {}

  std::expected<void, std::variant<rtc::CandidateError, rtc::RtcError>> add_local_candidate(
      const rtc::SocketAddress& address) override {
    return rtc_->addLocalCandidate(address);
  }
  const rtc::Fingerprint& local_fingerprint() const override { return rtc_->localFingerprint(); }
  rtc::Mid add_media(rtc::MediaKind kind, rtc::Direction direction) override { return rtc_->addMedia(kind, direction); }
  void add_channel(std::string label) override { rtc_->addChannel(std::move(label)); }
  std::expected<rtc::SdpOffer, rtc::RtcError> create_offer() override {
    auto o = rtc_->createOffer();
    if (!o) return std::unexpected(o.error());
    pending_.emplace(std::move(o->second));
    return std::move(o->first);
  }
  bool has_pending_offer() const override { return pending_.has_value(); }
  std::expected<void, rtc::RtcError> accept_answer(const rtc::SdpAnswer& answer) override {
    if (!pending_) return std::unexpected(rtc::RtcError{rtc::RtcErrorKind::NoPendingOffer, {}});
    rtc::PendingOffer p = std::move(*pending_);
    pending_.reset();
    return rtc_->acceptAnswer(std::move(p), answer);
  }
  std::expected<rtc::SdpAnswer, rtc::RtcError> accept_offer(const rtc::SdpOffer& offer) override {
    return rtc_->acceptOffer(offer);
  }
  void set_remote_fingerprint(rtc::Fingerprint expected) override { rtc_->setRemoteFingerprint(std::move(expected)); }
  std::optional<rtc::Fingerprint> remote_fingerprint() const override { return rtc_->remoteFingerprint(); }
  std::optional<rtc::Input> parse_input(const rtc::SocketAddress& source, const rtc::SocketAddress& destination,
                                        std::span<const uint8_t> contents) const override {
    return rtc::Rtc::parseInput(source, destination, contents);
  }
  bool accepts(const rtc::Input& input) const override { return rtc_->accepts(input); }
  std::expected<void, rtc::RtcError> handle_input(Instant now, const rtc::Input& input) override {
    return rtc_->handleInput(now, input);
  }
  std::expected<void, rtc::RtcError> handle_timeout(Instant now) override { return rtc_->handleTimeout(now); }
  std::expected<rtc::RtcOutput, rtc::RtcError> poll_output() override { return rtc_->pollOutput(); }
  std::optional<std::vector<rtc::PayloadParams>> writer_payloads(const rtc::Mid& mid) override {
    auto w = rtc_->writer(mid);
    if (!w) return std::nullopt;
    return w->payloadParams();
  }
  std::expected<void, rtc::RtcError> write(const rtc::Mid& mid, uint8_t payload_type, Instant network_instant,
                                           rtc::MediaTime time, std::span<const uint8_t> bytes) override {
    auto w = rtc_->writer(mid);
    if (!w) return std::unexpected(rtc::RtcError{rtc::RtcErrorKind::Closed, {}});
    return w->write(payload_type, network_instant, time, bytes);
  }
  std::expected<void, rtc::RtcError> request_keyframe(const rtc::Mid& mid) override {
    auto w = rtc_->writer(mid);
    if (!w) return std::unexpected(rtc::RtcError{rtc::RtcErrorKind::Closed, {}});
    return w->requestKeyframe(rtc::KeyframeRequestKind::Pli);
  }
  bool has_channel(rtc::ChannelId id) const override { return rtc_->hasChannel(id); }
  std::expected<bool, rtc::RtcError> channel_write(rtc::ChannelId id, std::span<const uint8_t> bytes) override {
    return rtc_->channelWrite(id, bytes);
  }
  std::expected<void, rtc::RtcError> close() override { return rtc_->close(); }
  void disconnect() override { rtc_->disconnect(); }
  bool is_alive() const override { return rtc_->isAlive(); }

 private:
  std::unique_ptr<rtc::Rtc> rtc_;
  std::optional<rtc::PendingOffer> pending_;
};

// A fault the engine reported as its own caught failure instead of throwing.
template <typename R>
const rtc::RtcError* internal_error(const R& r) {
  if constexpr (requires {
                  r.has_value();
                  r.error();
                }) {
    if (r.has_value()) return nullptr;
    using E = std::remove_cvref_t<decltype(r.error())>;
    if constexpr (std::is_same_v<E, rtc::RtcError>) {
      return r.error().kind == rtc::RtcErrorKind::Internal ? &r.error() : nullptr;
    } else if constexpr (std::is_same_v<E, std::variant<rtc::CandidateError, rtc::RtcError>>) {
      const auto* e = std::get_if<rtc::RtcError>(&r.error());
      return e && e->kind == rtc::RtcErrorKind::Internal ? e : nullptr;
    } else {
      return nullptr;
    }
  } else {
    return nullptr;
  }
}

struct Fault {
  std::string text;
};

// Runs `f`; a throw or an internal error of the engine becomes a Fault.
template <typename F>
auto run_guarded(F&& f) -> std::expected<decltype(f()), Fault> {
  try {
    auto r = f();
    if (const auto* e = internal_error(r)) return std::unexpected(Fault{e->detail.empty() ? describe(*e) : e->detail});
    return r;
  } catch (const std::exception& e) {
    return std::unexpected(Fault{e.what()});
  } catch (...) {
    return std::unexpected(Fault{"non-string panic payload"});
  }
}

}  // namespace

EngineFactory rtc_engine(rtc::RandomSource random) {
  return [random = std::move(random)](Instant now,
                                      rtc::RtcConfig config) -> std::expected<std::unique_ptr<Engine>, rtc::RtcError> {
    if (random) config.random = random;
    auto r = rtc::Rtc::create(now, std::move(config));
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<Engine>(std::make_unique<RtcEngine>(std::move(*r)));
  };
}

rtc::RtcConfig side_config(Side side) {
  rtc::RtcConfig c;
  c.fingerprintVerification = true;
  if (side == Side::Client) {
    c.iceLite = false;
    c.audioReorderWindow = 1;
  } else {
    c.iceLite = true;
    c.audioReorderWindow = 0;
    c.videoReorderWindow = 1024;
    c.videoMaxWaitNanos = 150 * rtc::kNanosPerMilli;
  }
  // Above our own frame limit, so that frames rebuilt with longer start codes still reach it.
  c.maxReceiveFrameBytes = kMaxVideoFrameBytes + 65536;
  c.clearCodecs();
  c.addCodec(rtc::h264Codec(102, 103, "42e028"));
  c.addCodec(rtc::opusCodec(111, "minptime=10;stereo=0;useinbandfec=1"));
  return c;
}

const std::optional<rtc::Mid>& Mids::of(Track t) const {
  switch (t) {
    case Track::Camera:
      return camera;
    case Track::Mic:
      return mic;
    case Track::Speaker:
      return speaker;
    case Track::Screen:
      return screen;
  }
  return camera;
}

std::optional<rtc::Mid>& Mids::of(Track t) {
  return const_cast<std::optional<rtc::Mid>&>(std::as_const(*this).of(t));
}

std::string_view PeerEvent::name() const {
  static constexpr std::string_view kNames[] = {"Transmit",   "Connected",   "IceDisconnected",   "ChannelOpen",
                                                "Video",      "Audio",       "KeyframeRequested", "ChannelData",
                                                "PeerClosed", "EngineFailed"};
  return kNames[kind.index()];
}

std::string_view describe(Receipt r) {
  switch (r) {
    case Receipt::Delivered:
      return "Delivered";
    case Receipt::TooLarge:
      return "TooLarge";
    case Receipt::Unparseable:
      return "Unparseable";
    case Receipt::Unaccepted:
      return "Unaccepted";
    case Receipt::Dead:
      return "Dead";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, Receipt r) {
  return os << describe(r);
}

rtc::SocketAddress to_rtc(const SocketAddress& a) {
  if (a.family == SocketAddress::Family::V4)
    return rtc::SocketAddress::v4({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}, a.port);
  return rtc::SocketAddress::v6(a.ip, a.port);
}

SocketAddress from_rtc(const rtc::SocketAddress& a) {
  if (a.family() == rtc::SocketAddress::Family::V4)
    return SocketAddress::v4({a.ip()[0], a.ip()[1], a.ip()[2], a.ip()[3]}, a.port());
  std::array<uint8_t, 16> ip{};
  std::copy(a.ip(), a.ip() + 16, ip.begin());
  return SocketAddress::v6(ip, a.port());
}

template <typename F>
auto Peer::guard(F&& f) -> std::optional<decltype(f())> {
  auto r = run_guarded(std::forward<F>(f));
  if (!r) {
    on_fault(std::move(r.error().text));
    return std::nullopt;
  }
  return std::move(*r);
}

void Peer::on_fault(std::string text) {
  diag_.emit("pontiq.engine.panic", Level::Error, {{"error", std::move(text)}});
  fail("engine panic");
}

std::expected<Peer, SessionError> Peer::create(Side side, std::span<const SocketAddress> candidates, Instant now,
                                               diag::Diag diag, const EngineFactory& factory) {
  auto built = run_guarded([&] { return factory(now, side_config(side)); });
  if (!built || !*built) return std::unexpected(SessionError::Internal{});
  Peer p(side, std::move(**built), std::move(diag));

  size_t accepted = 0;
  for (const auto& address : candidates) {
    auto r = run_guarded([&] { return p.engine_->add_local_candidate(to_rtc(address)); });
    if (!r) return std::unexpected(SessionError::Internal{});
    if (*r) {
      ++accepted;
      continue;
    }
    const std::string reason = std::visit(
        [](const auto& e) -> std::string {
          if constexpr (std::is_same_v<std::remove_cvref_t<decltype(e)>, rtc::RtcError>) {
            return describe(e);
          } else {
            return std::string(rtc::describe(e));
          }
        },
        r->error());
    p.diag_.emit("pontiq.candidate.skipped", Level::Warn, {{"address", address.to_string()}, {"reason", reason}});
  }
  if (accepted == 0) return std::unexpected(SessionError::NoLocalCandidates{});

  auto fp = run_guarded([&] { return p.engine_->local_fingerprint(); });
  if (!fp || fp->algorithm != "sha-256" || fp->bytes.size() != 32) return std::unexpected(SessionError::Internal{});
  std::copy(fp->bytes.begin(), fp->bytes.end(), p.own_fingerprint_.begin());
  p.drain();
  return p;
}

void Peer::mark_dead() {
  dead_ = true;
  (void)run_guarded([&] {
    engine_->disconnect();
    return true;
  });
}

void Peer::fail(std::string text) {
  if (dead_) return;
  mark_dead();
  events_.push_back({PeerEvent::EngineFailed{std::move(text)}});
}

void Peer::note_engine_error(const rtc::RtcError& e) {
  diag_.emit("pontiq.engine.input_refused", Level::Debug, {{"error", describe(e)}});
  auto alive = guard([&] { return engine_->is_alive(); });
  if (!alive) return;  // the fault already failed the peer
  if (!*alive && !dead_) {
    mark_dead();
    events_.push_back({PeerEvent::EngineFailed{describe(e)}});
  }
}

rtc::Fingerprint Peer::pin(const std::array<uint8_t, 32>& fingerprint) {
  return rtc::Fingerprint{"sha-256", std::vector<uint8_t>(fingerprint.begin(), fingerprint.end())};
}

SessionError Peer::engine(const rtc::RtcError& e) {
  return SessionError::Engine{describe(e)};
}

void Peer::drain() {
  int errors = 0;
  while (!dead_) {
    auto polled = guard([&] { return engine_->poll_output(); });
    if (!polled) return;
    auto& out = *polled;
    if (!out) {
      const rtc::RtcError& e = out.error();
      if (e.kind == rtc::RtcErrorKind::Sctp) events_.push_back({PeerEvent::PeerClosed{}});
      ++errors;
      auto alive = guard([&] { return engine_->is_alive(); });
      if (!alive) return;
      if (errors < kMaxPollErrors && *alive) {
        diag_.emit("pontiq.engine.poll_refused", Level::Debug, {{"error", describe(e)}});
        continue;
      }
      if (!dead_) {
        mark_dead();
        events_.push_back({PeerEvent::EngineFailed{describe(e)}});
      }
      return;
    }
    if (auto* t = std::get_if<rtc::RtcTimeout>(&*out)) {
      next_timeout_ = t->at;
      return;
    }
    if (auto* t = std::get_if<rtc::RtcTransmit>(&*out)) {
      // The engine speaks UDP only; anything else would have no socket to go out on.
      events_.push_back({PeerEvent::Transmit{
          Datagram{std::move(t->datagram.contents), from_rtc(t->datagram.source), from_rtc(t->datagram.destination)}}});
      continue;
    }
    handle_event(std::get<rtc::RtcEvent>(*out));
  }
}

void Peer::handle_event(rtc::RtcEvent& event) {
  namespace ev = rtc::rtc_event;
  if (std::holds_alternative<ev::Connected>(event)) {
    connected_ = true;
    events_.push_back({PeerEvent::Connected{}});
  } else if (auto* s = std::get_if<ev::IceConnectionStateChange>(&event)) {
    if (s->state == rtc::IceState::Disconnected) events_.push_back({PeerEvent::IceDisconnected{}});
  } else if (auto* m = std::get_if<ev::MediaAdded>(&event)) {
    if (side_ != Side::Box) return;
    std::optional<rtc::Mid>* slot = nullptr;
    const bool video = m->kind == rtc::MediaKind::Video;
    if (m->direction == rtc::Direction::SendOnly) slot = video ? &mids_.camera : &mids_.mic;
    if (m->direction == rtc::Direction::RecvOnly) slot = video ? &mids_.screen : &mids_.speaker;
    if (slot && !*slot) *slot = m->mid;
  } else if (auto* d = std::get_if<ev::MediaData>(&event)) {
    handle_media(*d);
  } else if (auto* o = std::get_if<ev::ChannelOpen>(&event)) {
    if (o->label == "pontiq" && !channel_) {
      channel_ = o->id;
      events_.push_back({PeerEvent::ChannelOpen{}});
    }
  } else if (auto* c = std::get_if<ev::ChannelData>(&event)) {
    if (channel_ && c->id == *channel_) events_.push_back({PeerEvent::ChannelData{std::move(c->data)}});
  } else if (auto* cl = std::get_if<ev::ChannelClose>(&event)) {
    if (channel_ && cl->id == *channel_) {
      channel_.reset();
      events_.push_back({PeerEvent::PeerClosed{}});
    }
  } else if (auto* k = std::get_if<ev::KeyframeRequest>(&event)) {
    const auto& sending = side_ == Side::Client ? mids_.screen : mids_.camera;
    if (sending && *sending == k->mid) events_.push_back({PeerEvent::KeyframeRequested{}});
  } else if (std::holds_alternative<ev::Closed>(event)) {
    // Our own close is no news to the session; only the remote's is.
    if (!closing_) events_.push_back({PeerEvent::PeerClosed{}});
  }
}

void Peer::handle_media(rtc::rtc_event::MediaData& data) {
  std::optional<Track> track;
  for (Track t : {Track::Camera, Track::Mic, Track::Speaker, Track::Screen}) {
    if (mids_.of(t) && *mids_.of(t) == data.mid) {
      track = t;
      break;
    }
  }
  if (!track) return;
  const bool client = side_ == Side::Client;
  const Track video_in = client ? Track::Camera : Track::Screen;
  const Track audio_in = client ? Track::Mic : Track::Speaker;
  if (data.kind == rtc::MediaKind::Video && *track == video_in) {
    if (data.data.size() > kMaxVideoFrameBytes) {
      diag_.emit("pontiq.media.oversized_frame", Level::Warn, {{"size", std::to_string(data.data.size())}});
      return;
    }
    events_.push_back({PeerEvent::Video{std::move(data.data), data.rtpTime, data.keyframe, data.contiguous}});
  } else if (data.kind == rtc::MediaKind::Audio && *track == audio_in) {
    if (data.data.size() > kMaxAudioPacketBytes) {
      diag_.emit("pontiq.media.oversized_packet", Level::Warn, {{"size", std::to_string(data.data.size())}});
      return;
    }
    events_.push_back({PeerEvent::Audio{std::move(data.data), data.rtpTime}});
  }
}

std::vector<PeerEvent> Peer::take_where(const std::function<bool(const PeerEvent&)>& pick) {
  std::vector<PeerEvent> out;
  std::deque<PeerEvent> rest;
  for (auto& e : events_) {
    if (pick(e)) {
      out.push_back(std::move(e));
    } else {
      rest.push_back(std::move(e));
    }
  }
  events_ = std::move(rest);
  return out;
}

std::vector<Datagram> Peer::take_transmits() {
  std::vector<Datagram> out;
  for (auto& e : take_where([](const PeerEvent& e) { return std::holds_alternative<PeerEvent::Transmit>(e.kind); }))
    out.push_back(std::move(std::get<PeerEvent::Transmit>(e.kind).datagram));
  return out;
}

std::optional<PeerEvent> Peer::pop_event() {
  if (events_.empty()) return std::nullopt;
  PeerEvent e = std::move(events_.front());
  events_.pop_front();
  return e;
}

bool Peer::has_non_transmit_events() const {
  return std::any_of(events_.begin(), events_.end(),
                     [](const PeerEvent& e) { return !std::holds_alternative<PeerEvent::Transmit>(e.kind); });
}

Receipt Peer::receive(Instant now, const Datagram& datagram) {
  if (dead_) return Receipt::Dead;
  if (datagram.contents.size() > kMaxDatagramBytes) return Receipt::TooLarge;
  auto input = guard(
      [&] { return engine_->parse_input(to_rtc(datagram.source), to_rtc(datagram.destination), datagram.contents); });
  if (!input) return Receipt::Delivered;  // the fault failed the peer
  if (!*input) return Receipt::Unparseable;
  auto accepted = guard([&] { return engine_->accepts(**input); });
  if (!accepted) return Receipt::Delivered;
  if (!*accepted) return Receipt::Unaccepted;
  auto handled = guard([&] { return engine_->handle_input(now, **input); });
  if (handled && !*handled) note_engine_error(handled->error());
  drain();
  return Receipt::Delivered;
}

void Peer::handle_timeout(Instant now) {
  if (dead_) return;
  auto handled = guard([&] { return engine_->handle_timeout(now); });
  if (handled && !*handled) note_engine_error(handled->error());
  drain();
}

std::expected<void, SessionError> Peer::request_keyframe() {
  const Track track = side_ == Side::Client ? Track::Camera : Track::Screen;
  const auto& mid = mids_.of(track);
  if (!mid) return std::unexpected(SessionError::NotNegotiated{track});
  if (dead_) return std::unexpected(SessionError::Closed{});
  auto payloads = guard([&] { return engine_->writer_payloads(*mid); });
  if (!payloads || !*payloads) return std::unexpected(SessionError::Closed{});
  auto r = guard([&] { return engine_->request_keyframe(*mid); });
  if (!r) return std::unexpected(SessionError::Closed{});
  if (!*r) return std::unexpected(engine(r->error()));
  drain();
  return {};
}

std::expected<bool, SessionError> Peer::send_on_channel(std::span<const uint8_t> bytes) {
  if (!channel_ || dead_) return std::unexpected(SessionError::NotLive{});
  auto known = guard([&] { return engine_->has_channel(*channel_); });
  if (!known || !*known) return std::unexpected(SessionError::NotLive{});
  auto r = guard([&] { return engine_->channel_write(*channel_, bytes); });
  if (!r) return std::unexpected(SessionError::Closed{});
  if (!*r) return std::unexpected(engine(r->error()));
  drain();
  return **r;
}

std::expected<void, SessionError> Peer::write(Track track, const rtc::Mid& mid, Instant network_instant,
                                              uint64_t media_time, uint32_t clock_rate,
                                              std::span<const uint8_t> bytes) {
  if (dead_) return std::unexpected(SessionError::Closed{});
  auto payloads = guard([&] { return engine_->writer_payloads(mid); });
  if (!payloads || !*payloads) return std::unexpected(SessionError::Closed{});
  // The engine keeps only the codecs the remote accepted, in our configured order.
  if ((*payloads)->empty()) return std::unexpected(SessionError::NotNegotiated{track});
  const uint8_t pt = (*payloads)->front().payloadType;
  auto r = guard([&] {
    return engine_->write(mid, pt, network_instant, rtc::MediaTime{media_time, clock_rate}, bytes);
  });
  if (!r) return std::unexpected(SessionError::Closed{});
  if (!*r) return std::unexpected(engine(r->error()));
  drain();
  return {};
}

void Peer::close() {
  if (dead_) return;
  if (connected_) {
    closing_ = true;
    auto r = guard([&] { return engine_->close(); });
    if (r && !*r) diag_.emit("pontiq.engine.close_failed", Level::Debug, {{"error", describe(r->error())}});
    drain();
  }
  dead_ = true;
  (void)run_guarded([&] {
    engine_->disconnect();
    return true;
  });
}

std::expected<std::string, SessionError> Peer::make_offer(std::span<const Track> tracks) {
  if (dead_) return std::unexpected(SessionError::Closed{});
  auto staged = guard([&] {
    for (Track t : tracks) {
      const bool video = t == Track::Camera || t == Track::Screen;
      const bool receive = t == Track::Camera || t == Track::Mic;
      mids_.of(t) = engine_->add_media(video ? rtc::MediaKind::Video : rtc::MediaKind::Audio,
                                       receive ? rtc::Direction::RecvOnly : rtc::Direction::SendOnly);
    }
    engine_->add_channel("pontiq");
    return true;
  });
  if (!staged) return std::unexpected(SessionError::Engine{"engine panic"});
  auto offer = guard([&] { return engine_->create_offer(); });
  if (!offer) return std::unexpected(SessionError::Engine{"engine panic"});
  if (!*offer) return std::unexpected(SessionError::Engine{"the engine made no offer"});
  auto text = guard([&] { return (*offer)->toSdpString(); });
  if (!text) return std::unexpected(SessionError::Engine{"engine panic"});
  return std::move(*text);
}

template <typename F>
auto Peer::sdp_step(F&& f) -> std::expected<typename decltype(f())::value_type, SessionError> {
  auto r = guard(std::forward<F>(f));
  if (!r) return std::unexpected(SessionError::Engine{"engine panic"});
  if (!*r) return std::unexpected(engine(r->error()));
  if constexpr (std::is_void_v<typename decltype(f())::value_type>) {
    return {};
  } else {
    return std::move(**r);
  }
}

std::expected<void, SessionError> Peer::pin_remote(const std::array<uint8_t, 32>& remote) {
  return sdp_step([&] {
    engine_->set_remote_fingerprint(pin(remote));
    return std::expected<void, rtc::RtcError>{};
  });
}

std::expected<void, SessionError> Peer::apply_answer(std::string_view answer_text,
                                                     const std::array<uint8_t, 32>& remote) {
  if (dead_) return std::unexpected(SessionError::Closed{});
  auto pending = guard([&] { return engine_->has_pending_offer(); });
  if (!pending) return std::unexpected(SessionError::Engine{"engine panic"});
  if (!*pending) return std::unexpected(SessionError::Engine{"no offer is pending"});
  auto parsed = sdp_step([&] { return rtc::SdpAnswer::fromSdpString(answer_text); });
  if (!parsed) return std::unexpected(parsed.error());
  if (auto pinned = pin_remote(remote); !pinned) return pinned;
  return sdp_step([&] { return engine_->accept_answer(*parsed); });
}

std::expected<std::string, SessionError> Peer::accept_offer(std::string_view offer_text,
                                                            const std::array<uint8_t, 32>& remote) {
  if (dead_) return std::unexpected(SessionError::Closed{});
  auto parsed = sdp_step([&] { return rtc::SdpOffer::fromSdpString(offer_text); });
  if (!parsed) return std::unexpected(parsed.error());
  if (auto pinned = pin_remote(remote); !pinned) return std::unexpected(pinned.error());
  auto answer = sdp_step([&] { return engine_->accept_offer(*parsed); });
  if (!answer) return std::unexpected(answer.error());
  auto text = guard([&] { return answer->toSdpString(); });
  if (!text) return std::unexpected(SessionError::Engine{"engine panic"});
  return std::move(*text);
}

std::expected<void, SessionError> Peer::write_video(Track track, Instant at, std::span<const uint8_t> unit) {
  const auto& mid = mids_.of(track);
  if (!mid) return std::unexpected(SessionError::NotNegotiated{track});
  if (!sending_video_base_) sending_video_base_ = at;
  return write(track, *mid, at, media_checks::media_time_90k(*sending_video_base_, at), 90000, unit);
}

std::expected<void, SessionError> Peer::write_audio(Track track, uint64_t sample_index, Instant at,
                                                    std::span<const uint8_t> packet) {
  const auto& mid = mids_.of(track);
  if (!mid) return std::unexpected(SessionError::NotNegotiated{track});
  return write(track, *mid, at, sample_index, 48000, packet);
}

std::optional<std::array<uint8_t, 32>> Peer::remote_sha256() const {
  auto fp = run_guarded([&] { return engine_->remote_fingerprint(); });
  if (!fp || !*fp) return std::nullopt;
  const auto& f = **fp;
  if (f.algorithm != "sha-256" || f.bytes.size() != 32) return std::nullopt;
  std::array<uint8_t, 32> out{};
  std::copy(f.bytes.begin(), f.bytes.end(), out.begin());
  return out;
}

}  // namespace talpontiq::session::peer
