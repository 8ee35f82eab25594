#pragma once
// One WebRTC transport on one UDP socket address set: ICE (full or lite) finds and keeps the
// path, DTLS secures it, SRTP/SRTCP carry media and DTLS application data carries the data
// channel. Sans-I/O: the caller feeds datagrams and timeouts with their instants and polls for
// datagrams to send, events and the next timeout.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/rtc/transport/dtls.h"
#include "protocol/rtc/transport/ice_agent.h"
#include "protocol/rtc/transport/socket_address.h"
#include "protocol/rtc/transport/srtp.h"

namespace talpontiq::rtc {

struct Datagram {
  SocketAddress source;
  SocketAddress destination;
  std::vector<uint8_t> contents;
};

enum class TransportErrorKind : uint8_t { NotConnected, Closed, IceFailed, Dtls, Srtp, Internal };

struct TransportError {
  TransportErrorKind kind;
  std::optional<DtlsError> dtls;
  std::optional<SrtpError> srtp;
};
std::string describe(const TransportError& e);
std::ostream& operator<<(std::ostream& os, const TransportError& e);

namespace transport_event {
struct IceStateChanged {
  IceState state;
};
struct Connected {};  // ICE has a path, DTLS is up and SRTP is keyed
struct ApplicationData {
  std::vector<uint8_t> bytes;
};
struct Rtp {
  std::vector<uint8_t> packet;  // unprotected
};
struct Rtcp {
  std::vector<uint8_t> packet;  // unprotected
};
struct DtlsClosed {};  // the peer closed DTLS
struct Failed {
  TransportError error;
};
}  // namespace transport_event

using TransportEvent =
    std::variant<transport_event::IceStateChanged, transport_event::Connected, transport_event::ApplicationData,
                 transport_event::Rtp, transport_event::Rtcp, transport_event::DtlsClosed, transport_event::Failed>;

struct TransportTimeout {
  Instant at;
};
using TransportOutput = std::variant<TransportTimeout, Datagram, TransportEvent>;

struct TransportConfig {
  IceConfig ice;
  DtlsConfig dtls;
  unsigned replayWindow = SrtpSession::kDefaultReplayWindow;
};

// What was dropped on the way in, for diagnostics and tests.
struct TransportStats {
  uint64_t unvalidated = 0;   // DTLS or SRTP from an address ICE has not validated
  uint64_t malformed = 0;     // neither STUN, DTLS nor RTP/RTCP
  uint64_t srtpRejected = 0;  // bad tag, replay, or before keys exist
};

class Transport {
 public:
  // A certificate may be shared by the transports of one engine; one is made when none is given.
  static std::expected<std::unique_ptr<Transport>, TransportError> create(
      Instant now, TransportConfig config, RandomSource random = systemRandom(),
      std::shared_ptr<const DtlsCertificate> certificate = nullptr);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  std::expected<IceCandidate, CandidateError> addLocalCandidate(const SocketAddress& address);
  const std::vector<IceCandidate>& localCandidates() const;
  const IceCredentials& localCredentials() const;
  bool iceLite() const;
  void setIceRole(IceRole role);
  IceRole iceRole() const;
  void setRemoteCredentials(IceCredentials remote);
  void addRemoteCandidate(const SocketAddress& address, uint32_t priority);

  const Fingerprint& localFingerprint() const;
  void setRemoteFingerprint(Fingerprint expected);
  std::optional<Fingerprint> remoteFingerprint() const;
  // DTLS starts as soon as ICE has a path and the role is known.
  void setDtlsRole(Instant now, DtlsRole role);
  std::optional<DtlsRole> dtlsRole() const;

  void handleInput(Instant now, const Datagram& datagram);
  void handleInput(Instant now, const SocketAddress& source, const SocketAddress& destination,
                   std::span<const uint8_t> contents);
  void handleTimeout(Instant now);
  // Datagrams first, then events, then the instant of the next timeout.
  TransportOutput pollOutput();

  std::expected<void, TransportError> sendApplicationData(std::span<const uint8_t> bytes);
  std::expected<void, TransportError> sendRtp(std::span<const uint8_t> packet);
  std::expected<void, TransportError> sendRtcp(std::span<const uint8_t> packet);

  // Sends close_notify and stops ICE; nothing is sent or accepted afterwards.
  void close();
  bool isAlive() const;
  bool isConnected() const;
  IceState iceState() const;
  std::optional<IcePair> selectedPair() const;
  const TransportStats& stats() const { return stats_; }

 private:
  Transport(Instant now, TransportConfig config, RandomSource random, std::shared_ptr<const DtlsCertificate> cert);
  void pump(Instant now);
  void maybeStartDtls(Instant now);
  void startDtls(Instant now);
  std::optional<IcePair> sendPath() const;
  void fail(TransportError e);
  std::expected<void, TransportError> sendProtected(std::vector<uint8_t> bytes);

  TransportConfig config_;
  IceAgent ice_;
  DtlsEndpoint dtls_;
  std::optional<DtlsRole> dtlsRole_;
  std::unique_ptr<SrtpSession> srtp_;
  std::optional<IcePair> dtlsReturnPath_;
  std::deque<Datagram> out_;
  std::deque<TransportEvent> events_;
  TransportStats stats_;
  Instant lastNow_;
  bool connected_ = false;
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace talpontiq::rtc
