#include "protocol/rtc/transport/transport.h"

#include <fmt/format.h>

#include "protocol/rtc/transport/demux.h"

namespace talpontiq::rtc {
namespace {
constexpr int64_t kIdleTick = 1'000'000'000;
constexpr size_t kMaxQueuedDatagrams = 4096;
}  // namespace

std::string describe(const TransportError& e) {
  switch (e.kind) {
    case TransportErrorKind::NotConnected:
      return "the transport is not connected";
    case TransportErrorKind::Closed:
      return "the transport is closed";
    case TransportErrorKind::IceFailed:
      return "ICE failed: no candidate pair works";
    case TransportErrorKind::Dtls:
      return e.dtls ? describe(*e.dtls) : "DTLS error";
    case TransportErrorKind::Srtp:
      return e.srtp ? std::string(describe(*e.srtp)) : "SRTP error";
    case TransportErrorKind::Internal:
      return "internal transport error";
  }
  return "transport error";
}
std::ostream& operator<<(std::ostream& os, const TransportError& e) {
  return os << describe(e);
}

std::expected<std::unique_ptr<Transport>, TransportError> Transport::create(
    Instant now, TransportConfig config, RandomSource random, std::shared_ptr<const DtlsCertificate> certificate) {
  if (!SrtpSession::initializeLibrary())
    return std::unexpected(TransportError{TransportErrorKind::Srtp, {}, SrtpError::Init});
  if (!certificate) certificate = DtlsCertificate::generate();
  if (!certificate) {
    return std::unexpected(
        TransportError{TransportErrorKind::Dtls, DtlsError{DtlsErrorKind::Internal, "no certificate"}, {}});
  }
  return std::unique_ptr<Transport>(new Transport(now, std::move(config), std::move(random), std::move(certificate)));
}

Transport::Transport(Instant now, TransportConfig config, RandomSource random,
                     std::shared_ptr<const DtlsCertificate> cert)
    : config_(config), ice_(config.ice, std::move(random)), dtls_(std::move(cert), config.dtls), lastNow_(now) {}

Transport::~Transport() = default;

std::expected<IceCandidate, CandidateError> Transport::addLocalCandidate(const SocketAddress& a) {
  return ice_.addLocalCandidate(a);
}
const std::vector<IceCandidate>& Transport::localCandidates() const {
  return ice_.localCandidates();
}
const IceCredentials& Transport::localCredentials() const {
  return ice_.localCredentials();
}
bool Transport::iceLite() const {
  return ice_.lite();
}
void Transport::setIceRole(IceRole role) {
  ice_.setRole(role);
}
IceRole Transport::iceRole() const {
  return ice_.role();
}
void Transport::setRemoteCredentials(IceCredentials remote) {
  ice_.setRemoteCredentials(std::move(remote));
}
void Transport::addRemoteCandidate(const SocketAddress& a, uint32_t priority) {
  ice_.addRemoteCandidate(a, priority);
}
const Fingerprint& Transport::localFingerprint() const {
  return dtls_.localFingerprint();
}
void Transport::setRemoteFingerprint(Fingerprint expected) {
  dtls_.setRemoteFingerprint(std::move(expected));
}
std::optional<Fingerprint> Transport::remoteFingerprint() const {
  return dtls_.remoteFingerprint();
}
std::optional<DtlsRole> Transport::dtlsRole() const {
  return dtlsRole_;
}
bool Transport::isAlive() const {
  return !closed_ && !failed_;
}
bool Transport::isConnected() const {
  // Before nomination ends, the pair the peer's DTLS came on is a path too.
  return connected_ && isAlive() && sendPath().has_value();
}
IceState Transport::iceState() const {
  return ice_.state();
}
std::optional<IcePair> Transport::selectedPair() const {
  return ice_.selectedPair();
}

void Transport::setDtlsRole(Instant now, DtlsRole role) {
  if (dtlsRole_) return;
  dtlsRole_ = role;
  lastNow_ = now;
  maybeStartDtls(now);
  pump(now);
}

void Transport::maybeStartDtls(Instant now) {
  if (ice_.state() != IceState::Connected) return;
  startDtls(now);
}

void Transport::startDtls(Instant now) {
  if (!dtlsRole_ || dtls_.state() != DtlsState::New || !isAlive()) return;
  if (auto r = dtls_.start(now, *dtlsRole_); !r) fail(TransportError{TransportErrorKind::Dtls, r.error(), {}});
}

std::optional<IcePair> Transport::sendPath() const {
  // Without consent nothing more goes to the peer.
  if (ice_.state() != IceState::Checking && ice_.state() != IceState::Connected) return std::nullopt;
  if (auto p = ice_.selectedPair()) return p;
  return dtlsReturnPath_;
}

void Transport::fail(TransportError e) {
  if (failed_ || closed_) return;
  failed_ = true;
  events_.emplace_back(transport_event::Failed{std::move(e)});
}

void Transport::handleInput(Instant now, const Datagram& d) {
  handleInput(now, d.source, d.destination, d.contents);
}

void Transport::handleInput(Instant now, const SocketAddress& source, const SocketAddress& destination,
                            std::span<const uint8_t> contents) {
  lastNow_ = now;
  if (!isAlive()) return;
  switch (classifyPacket(contents)) {
    case PacketKind::Stun:
      ice_.handleStun(now, destination, source, contents);
      break;
    case PacketKind::Dtls:
      if (!ice_.isValidated(destination, source)) {
        ++stats_.unvalidated;
        break;
      }
      if (!ice_.selectedPair()) dtlsReturnPath_ = IcePair{destination, source};
      // The peer may send on a pair it validated before our nomination ends; its first flight
      // starts our endpoint instead of being lost until it retransmits.
      if (dtlsRole_ && dtls_.state() == DtlsState::New) startDtls(now);
      dtls_.handleDatagram(now, contents);
      break;
    case PacketKind::Rtp:
    case PacketKind::Rtcp: {
      if (!ice_.isValidated(destination, source)) {
        ++stats_.unvalidated;
        break;
      }
      if (!srtp_) {
        ++stats_.srtpRejected;
        break;
      }
      const bool rtcp = classifyPacket(contents) == PacketKind::Rtcp;
      auto plain = rtcp ? srtp_->unprotectRtcp(contents) : srtp_->unprotectRtp(contents);
      if (!plain) {
        ++stats_.srtpRejected;
        break;
      }
      if (rtcp) {
        events_.emplace_back(transport_event::Rtcp{std::move(*plain)});
      } else {
        events_.emplace_back(transport_event::Rtp{std::move(*plain)});
      }
      break;
    }
    default:
      ++stats_.malformed;
      break;
  }
  pump(now);
}

void Transport::handleTimeout(Instant now) {
  lastNow_ = now;
  if (!isAlive()) return;
  ice_.handleTimeout(now);
  pump(now);
  dtls_.handleTimeout(now);
  pump(now);
}

void Transport::pump(Instant now) {
  while (auto s = ice_.pollStateChange()) {
    events_.emplace_back(transport_event::IceStateChanged{*s});
    if (*s == IceState::Connected) maybeStartDtls(now);
    if (*s == IceState::Failed) fail(TransportError{TransportErrorKind::IceFailed, {}, {}});
  }
  while (auto t = ice_.pollTransmit()) {
    if (out_.size() < kMaxQueuedDatagrams) out_.push_back(Datagram{t->source, t->destination, std::move(t->bytes)});
  }
  while (auto d = dtls_.pollTransmit()) {
    const auto path = sendPath();
    if (path && out_.size() < kMaxQueuedDatagrams) out_.push_back(Datagram{path->local, path->remote, std::move(*d)});
  }
  while (auto e = dtls_.pollEvent()) {
    std::visit(
        [&](auto& ev) {
          using T = std::decay_t<decltype(ev)>;
          if constexpr (std::is_same_v<T, dtls_event::Connected>) {
            auto keys = dtls_.srtpKeys();
            if (!keys)
              return fail(TransportError{TransportErrorKind::Dtls, DtlsError{DtlsErrorKind::NoSrtpProfile, {}}, {}});
            auto s = SrtpSession::create(*keys, config_.replayWindow);
            if (!s) return fail(TransportError{TransportErrorKind::Srtp, {}, s.error()});
            srtp_ = std::move(*s);
            connected_ = true;
            events_.emplace_back(transport_event::Connected{});
          } else if constexpr (std::is_same_v<T, dtls_event::Data>) {
            events_.emplace_back(transport_event::ApplicationData{std::move(ev.bytes)});
          } else if constexpr (std::is_same_v<T, dtls_event::Closed>) {
            events_.emplace_back(transport_event::DtlsClosed{});
          } else {
            fail(TransportError{TransportErrorKind::Dtls, ev.error, {}});
          }
        },
        *e);
  }
  // Failing or closing may have queued a last alert.
  while (auto d = dtls_.pollTransmit()) {
    const auto path = sendPath();
    if (path && out_.size() < kMaxQueuedDatagrams) out_.push_back(Datagram{path->local, path->remote, std::move(*d)});
  }
}

TransportOutput Transport::pollOutput() {
  if (!out_.empty()) {
    Datagram d = std::move(out_.front());
    out_.pop_front();
    return d;
  }
  if (!events_.empty()) {
    TransportEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  Instant next = lastNow_ + kIdleTick;
  if (isAlive()) {
    if (auto t = ice_.nextTimeout()) next = std::min(next, *t);
    if (auto t = dtls_.nextTimeout()) next = std::min(next, *t);
  }
  return TransportTimeout{std::max(next, lastNow_)};
}

std::expected<void, TransportError> Transport::sendApplicationData(std::span<const uint8_t> bytes) {
  if (closed_ || failed_) return std::unexpected(TransportError{TransportErrorKind::Closed, {}, {}});
  if (!isConnected()) return std::unexpected(TransportError{TransportErrorKind::NotConnected, {}, {}});
  if (auto r = dtls_.send(bytes); !r) return std::unexpected(TransportError{TransportErrorKind::Dtls, r.error(), {}});
  pump(lastNow_);
  return {};
}

std::expected<void, TransportError> Transport::sendProtected(std::vector<uint8_t> bytes) {
  const auto path = sendPath();
  if (!path) return std::unexpected(TransportError{TransportErrorKind::NotConnected, {}, {}});
  if (out_.size() < kMaxQueuedDatagrams) out_.push_back(Datagram{path->local, path->remote, std::move(bytes)});
  return {};
}

std::expected<void, TransportError> Transport::sendRtp(std::span<const uint8_t> packet) {
  if (closed_ || failed_) return std::unexpected(TransportError{TransportErrorKind::Closed, {}, {}});
  if (!isConnected() || !srtp_) return std::unexpected(TransportError{TransportErrorKind::NotConnected, {}, {}});
  auto p = srtp_->protectRtp(packet);
  if (!p) return std::unexpected(TransportError{TransportErrorKind::Srtp, {}, p.error()});
  return sendProtected(std::move(*p));
}

std::expected<void, TransportError> Transport::sendRtcp(std::span<const uint8_t> packet) {
  if (closed_ || failed_) return std::unexpected(TransportError{TransportErrorKind::Closed, {}, {}});
  if (!isConnected() || !srtp_) return std::unexpected(TransportError{TransportErrorKind::NotConnected, {}, {}});
  auto p = srtp_->protectRtcp(packet);
  if (!p) return std::unexpected(TransportError{TransportErrorKind::Srtp, {}, p.error()});
  return sendProtected(std::move(*p));
}

void Transport::close() {
  if (closed_) return;
  if (!failed_) {
    dtls_.close();
    while (auto d = dtls_.pollTransmit()) {
      if (auto path = sendPath()) out_.push_back(Datagram{path->local, path->remote, std::move(*d)});
    }
  }
  ice_.close();
  srtp_.reset();
  closed_ = true;
  connected_ = false;
}

}  // namespace talpontiq::rtc
