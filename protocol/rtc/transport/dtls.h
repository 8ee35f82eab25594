#pragma once
// DTLS 1.2 over OpenSSL with our own datagram BIO: records in, records out, one datagram per
// record as OpenSSL writes it. The remote certificate is accepted by its SHA-256 fingerprint
// alone (WebRTC's self-signed certificates), and use_srtp keys are exported for SRTP.
// Sans-I/O: OpenSSL reads no socket; retransmission runs on the caller's instants.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "protocol/rtc/transport/socket_address.h"

namespace talpontiq::rtc {

struct Fingerprint {
  std::string algorithm;  // "sha-256"
  std::vector<uint8_t> bytes;

  // "AB:CD:..." as SDP writes it.
  std::string toHex() const;
  static std::optional<Fingerprint> parse(std::string_view algorithm, std::string_view hex);
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// A P-256 key and a self-signed certificate, made once per engine.
class DtlsCertificate {
 public:
  static std::shared_ptr<const DtlsCertificate> generate();
  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  const Fingerprint& fingerprint() const { return fingerprint_; }

  struct Native;
  const Native& native() const { return *native_; }

 private:
  DtlsCertificate() = default;
  std::unique_ptr<Native> native_;
  Fingerprint fingerprint_;
};

enum class DtlsRole : uint8_t { Client, Server };

enum class SrtpProfile : uint8_t { Aes128CmSha1_80, AeadAes128Gcm };
std::string_view describe(SrtpProfile p);

struct SrtpKeyingMaterial {
  SrtpProfile profile;
  std::vector<uint8_t> local;   // master key then master salt, for what we send
  std::vector<uint8_t> remote;  // for what we receive
};

enum class DtlsErrorKind : uint8_t {
  NotStarted,
  NotConnected,
  Closed,
  FingerprintMismatch,
  NoRemoteFingerprint,
  HandshakeFailed,
  HandshakeTimeout,
  NoSrtpProfile,
  TooLarge,
  Internal,
};

struct DtlsError {
  DtlsErrorKind kind;
  std::string detail;  // OpenSSL's reason, when it gave one
};
std::string describe(const DtlsError& e);
std::ostream& operator<<(std::ostream& os, const DtlsError& e);

struct DtlsTimings {
  int64_t initialRto = 500'000'000;
  int64_t maxRto = 8'000'000'000;
  int maxRetransmissions = 7;  // of one flight before the handshake is given up
};

struct DtlsConfig {
  bool verifyFingerprint = true;
  bool offerGcm = true;  // AEAD_AES_128_GCM first, SRTP_AES128_CM_SHA1_80 always
  size_t mtu = 1200;
  DtlsTimings timings;
};

enum class DtlsState : uint8_t { New, Handshaking, Connected, Closed, Failed };

namespace dtls_event {
struct Connected {};
struct Data {
  std::vector<uint8_t> bytes;
};
struct Closed {};  // the peer sent close_notify
struct Failed {
  DtlsError error;
};
}  // namespace dtls_event
using DtlsEvent = std::variant<dtls_event::Connected, dtls_event::Data, dtls_event::Closed, dtls_event::Failed>;

class DtlsEndpoint {
 public:
  DtlsEndpoint(std::shared_ptr<const DtlsCertificate> certificate, DtlsConfig config);
  ~DtlsEndpoint();
  DtlsEndpoint(const DtlsEndpoint&) = delete;
  DtlsEndpoint& operator=(const DtlsEndpoint&) = delete;

  const Fingerprint& localFingerprint() const;
  void setRemoteFingerprint(Fingerprint expected);
  // The certificate the peer presented, also after a mismatch.
  std::optional<Fingerprint> remoteFingerprint() const;

  std::expected<void, DtlsError> start(Instant now, DtlsRole role);
  std::optional<DtlsRole> role() const;
  DtlsState state() const;

  void handleDatagram(Instant now, std::span<const uint8_t> datagram);
  void handleTimeout(Instant now);
  std::optional<Instant> nextTimeout() const;

  std::optional<std::vector<uint8_t>> pollTransmit();
  std::optional<DtlsEvent> pollEvent();

  // One application-data record (the data channel's SCTP packets).
  std::expected<void, DtlsError> send(std::span<const uint8_t> bytes);
  std::optional<SrtpKeyingMaterial> srtpKeys() const;
  // Sends close_notify; the endpoint is closed afterwards.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace talpontiq::rtc
