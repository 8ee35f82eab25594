#include "protocol/rtc/transport/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace talpontiq::rtc {

struct DtlsCertificate::Native {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Native() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

namespace {

constexpr size_t kMaxRecord = 16384;
constexpr char kExporterLabel[] = "EXTRACTOR-dtls_srtp";

std::string opensslReason() {
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return {};
  std::array<char, 256> buf{};
  ERR_error_string_n(e, buf.data(), buf.size());
  return buf.data();
}

std::optional<Fingerprint> sha256Of(X509* cert) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), md.data(), &len) != 1) return std::nullopt;
  return Fingerprint{"sha-256", std::vector<uint8_t>(md.begin(), md.begin() + len)};
}

}  // namespace

std::string Fingerprint::toHex() const {
  std::string s;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) s.push_back(':');
    s += fmt::format("{:02X}", bytes[i]);
  }
  return s;
}

std::optional<Fingerprint> Fingerprint::parse(std::string_view algorithm, std::string_view hex) {
  Fingerprint f{std::string(algorithm), {}};
  std::transform(f.algorithm.begin(), f.algorithm.end(), f.algorithm.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t i = 0;
  while (i < hex.size()) {
    if (i + 2 > hex.size()) return std::nullopt;
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    f.bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
    if (i < hex.size()) {
      if (hex[i] != ':' || i + 1 == hex.size()) return std::nullopt;
      ++i;
    }
  }
  if (f.bytes.empty() || f.bytes.size() > 64) return std::nullopt;
  return f;
}

std::shared_ptr<const DtlsCertificate> DtlsCertificate::generate() {
  auto native = std::make_unique<Native>();
  native->key = EVP_EC_gen("P-256");
  if (!native->key) return nullptr;
  native->cert = X509_new();
  if (!native->cert) return nullptr;
  X509* x = native->cert;
  std::array<uint8_t, 8> serial{};
  if (RAND_bytes(serial.data(), serial.size()) != 1) return nullptr;
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial.data(), serial.size(), nullptr);
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  const bool ok = X509_set_version(x, 2) == 1 && sn && X509_set_serialNumber(x, sn) == 1 &&
                  X509_gmtime_adj(X509_getm_notBefore(x), -86400) &&
                  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400) && X509_set_pubkey(x, native->key) == 1;
  ASN1_INTEGER_free(sn);
  if (!ok) return nullptr;
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("talpontiq"), -1, -1, 0);
  if (X509_set_issuer_name(x, name) != 1 || X509_sign(x, native->key, EVP_sha256()) == 0) return nullptr;
  auto fp = sha256Of(x);
  if (!fp) return nullptr;
  std::shared_ptr<DtlsCertificate> c(new DtlsCertificate());
  c->native_ = std::move(native);
  c->fingerprint_ = std::move(*fp);
  return c;
}

DtlsCertificate::~DtlsCertificate() = default;

std::string_view describe(SrtpProfile p) {
  switch (p) {
    case SrtpProfile::Aes128CmSha1_80:
      return "SRTP_AES128_CM_SHA1_80";
    case SrtpProfile::AeadAes128Gcm:
      return "SRTP_AEAD_AES_128_GCM";
  }
  return "unknown";
}

std::string describe(const DtlsError& e) {
  std::string_view text;
  switch (e.kind) {
    case DtlsErrorKind::NotStarted:
      text = "DTLS has not started";
      break;
    case DtlsErrorKind::NotConnected:
      text = "DTLS is not connected";
      break;
    case DtlsErrorKind::Closed:
      text = "DTLS is closed";
      break;
    case DtlsErrorKind::FingerprintMismatch:
      text = "remote certificate does not match the expected fingerprint";
      break;
    case DtlsErrorKind::NoRemoteFingerprint:
      text = "no remote fingerprint to check the certificate against";
      break;
    case DtlsErrorKind::HandshakeFailed:
      text = "DTLS handshake failed";
      break;
    case DtlsErrorKind::HandshakeTimeout:
      text = "DTLS handshake timed out";
      break;
    case DtlsErrorKind::NoSrtpProfile:
      text = "no SRTP protection profile was negotiated";
      break;
    case DtlsErrorKind::TooLarge:
      text = "message too large for one DTLS record";
      break;
    case DtlsErrorKind::Internal:
      text = "internal DTLS error";
      break;
  }
  if (e.detail.empty()) return std::string(text);
  return fmt::format("{}: {}", text, e.detail);
}
std::ostream& operator<<(std::ostream& os, const DtlsError& e) {
  return os << describe(e);
}

struct DtlsEndpoint::Impl {
  std::shared_ptr<const DtlsCertificate> certificate;
  DtlsConfig config;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  DtlsState state = DtlsState::New;
  std::optional<DtlsRole> role;
  std::optional<Fingerprint> expected;
  std::optional<Fingerprint> remote;
  bool mismatch = false;
  bool missingExpected = false;

  std::span<const uint8_t> input;
  std::deque<std::vector<uint8_t>> out;
  std::deque<DtlsEvent> events;

  // Retransmission on the caller's instants (see handleTimeout).
  bool capturing = false;
  std::vector<std::vector<uint8_t>> captured;
  std::vector<std::vector<uint8_t>> lastFlight;
  std::optional<Instant> deadline;
  int64_t rto = 0;
  int retransmissions = 0;
  bool postponed = false;
  Instant timerStartedAt = 0;                   // our instant when OpenSSL's timer last started
  std::optional<int64_t> timerRealLeftAtStart;  // what OpenSSL's timer had left then, real time
  std::optional<Instant> lastResend;
  std::optional<SrtpKeyingMaterial> keys;

  std::optional<DtlsError> prepareError;

  std::expected<void, DtlsError> prepare();

  ~Impl() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  void onWrite(const uint8_t* data, size_t len) {
    std::vector<uint8_t> d(data, data + len);
    if (capturing) captured.push_back(d);
    out.push_back(std::move(d));
  }

  void fail(DtlsErrorKind kind, std::string detail) {
    if (state == DtlsState::Failed) return;
    state = DtlsState::Failed;
    deadline.reset();
    lastFlight.clear();
    events.emplace_back(dtls_event::Failed{DtlsError{kind, std::move(detail)}});
  }

  void failFromSsl() {
    std::string reason = opensslReason();
    if (mismatch) return fail(DtlsErrorKind::FingerprintMismatch, {});
    if (missingExpected) return fail(DtlsErrorKind::NoRemoteFingerprint, {});
    fail(DtlsErrorKind::HandshakeFailed, std::move(reason));
  }

  void onConnected() {
    if (config.verifyFingerprint && (!remote || !expected || *remote != *expected)) {
      return fail(DtlsErrorKind::FingerprintMismatch, {});
    }
    const SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl);
    if (!p) return fail(DtlsErrorKind::NoSrtpProfile, {});
    SrtpProfile profile;
    size_t keyLen = 16;
    size_t saltLen = 0;
    if (p->id == SRTP_AES128_CM_SHA1_80) {
      profile = SrtpProfile::Aes128CmSha1_80;
      saltLen = 14;
    } else if (p->id == SRTP_AEAD_AES_128_GCM) {
      profile = SrtpProfile::AeadAes128Gcm;
      saltLen = 12;
    } else {
      return fail(DtlsErrorKind::NoSrtpProfile, p->name ? p->name : "");
    }
    std::vector<uint8_t> material(2 * (keyLen + saltLen));
    if (SSL_export_keying_material(ssl, material.data(), material.size(), kExporterLabel, sizeof kExporterLabel - 1,
                                   nullptr, 0, 0) != 1) {
      return fail(DtlsErrorKind::Internal, opensslReason());
    }
    // client key, server key, client salt, server salt
    auto slice = [&](size_t key, size_t salt) {
      std::vector<uint8_t> v(material.begin() + static_cast<long>(key),
                             material.begin() + static_cast<long>(key + keyLen));
      v.insert(v.end(), material.begin() + static_cast<long>(salt),
               material.begin() + static_cast<long>(salt + saltLen));
      return v;
    };
    auto client = slice(0, 2 * keyLen);
    auto server = slice(keyLen, 2 * keyLen + saltLen);
    const bool isClient = role == DtlsRole::Client;
    keys = SrtpKeyingMaterial{profile, isClient ? client : server, isClient ? server : client};
    OPENSSL_cleanse(material.data(), material.size());
    state = DtlsState::Connected;
    events.emplace_back(dtls_event::Connected{});
  }

  void readApplicationData() {
    std::vector<uint8_t> buf(kMaxRecord + 1);
    while (state == DtlsState::Connected) {
      ERR_clear_error();
      const int r = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (r > 0) {
        // The peer can only send data once it has our final flight.
        lastFlight.clear();
        events.emplace_back(dtls_event::Data{std::vector<uint8_t>(buf.begin(), buf.begin() + r)});
        continue;
      }
      const int err = SSL_get_error(ssl, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
      if (err == SSL_ERROR_ZERO_RETURN) {
        state = DtlsState::Closed;
        deadline.reset();
        events.emplace_back(dtls_event::Closed{});
        return;
      }
      failFromSsl();
      return;
    }
  }

  // Runs OpenSSL on what has arrived; returns whether it wrote a new flight.
  bool drive() {
    bool wroteFlight = false;
    if (state == DtlsState::Handshaking) {
      capturing = true;
      captured.clear();
      ERR_clear_error();
      const int r = SSL_do_handshake(ssl);
      capturing = false;
      if (!captured.empty()) {
        lastFlight = std::move(captured);
        wroteFlight = true;
      }
      captured.clear();
      if (r == 1) {
        onConnected();
      } else {
        const int err = SSL_get_error(ssl, r);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) failFromSsl();
      }
    }
    if (state == DtlsState::Connected) {
      const size_t before = out.size();
      readApplicationData();
      wroteFlight = wroteFlight || out.size() != before;
    }
    return wroteFlight;
  }

  void updateTimer(Instant now, bool newFlight) {
    if (state != DtlsState::Handshaking) {
      deadline.reset();
      return;
    }
    timeval tv{};
    const bool running = DTLSv1_get_timeout(ssl, &tv) == 1;
    if (!running) {
      deadline.reset();
      rto = config.timings.initialRto;
      retransmissions = 0;
      return;
    }
    if (newFlight || !deadline) {
      rto = config.timings.initialRto;
      retransmissions = 0;
      postponed = false;
      deadline = now + rto;
      anchorTimer(now);
    }
  }

  std::optional<int64_t> opensslTimeLeft() const {
    timeval tv{};
    if (DTLSv1_get_timeout(ssl, &tv) != 1) return std::nullopt;
    return int64_t{tv.tv_sec} * 1'000'000'000 + int64_t{tv.tv_usec} * 1000;
  }

  void anchorTimer(Instant now) {
    timerStartedAt = now;
    timerRealLeftAtStart = opensslTimeLeft();
  }

  // Whether a datagram's first record belongs to the flight the peer sent before our final one:
  // the client's Certificate..Finished flight when we are the server, the server's hello flight
  // (handshake messages in epoch 0) when we are the client. The server's own ChangeCipherSpec and
  // Finished, which complete our handshake, are not.
  bool isPeersPreviousFlight(std::span<const uint8_t> datagram) const {
    const uint8_t contentType = datagram[0];
    if (role == DtlsRole::Server) return contentType == 20 || contentType == 22;
    const unsigned epoch = unsigned{datagram[3]} << 8 | datagram[4];
    return contentType == 22 && epoch == 0;
  }

  void resendLastFlight() {
    for (const auto& d : lastFlight) out.push_back(d);
  }
};

namespace {

int bioWrite(BIO* b, const char* data, int len) {
  auto* impl = static_cast<DtlsEndpoint::Impl*>(BIO_get_data(b));
  if (!impl || len < 0) return -1;
  impl->onWrite(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
  return len;
}

int bioRead(BIO* b, char* out, int len) {
  auto* impl = static_cast<DtlsEndpoint::Impl*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!impl || impl->input.empty()) {
    BIO_set_retry_read(b);
    return -1;
  }
  const size_t n = std::min(impl->input.size(), static_cast<size_t>(std::max(len, 0)));
  std::copy_n(impl->input.begin(), n, out);
  impl->input = {};  // one datagram per read; a short buffer truncates it (and the record is dropped)
  return static_cast<int>(n);
}

long bioCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  auto* impl = static_cast<DtlsEndpoint::Impl*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
      return impl ? static_cast<long>(impl->config.mtu) : 1200;
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
      return 1;  // the real-clock deadline; we keep our own
    case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
      return 0;
    case BIO_CTRL_PENDING:
      return impl ? static_cast<long>(impl->input.size()) : 0;
    case BIO_CTRL_WPENDING:
      return 0;
    default:
      return 0;
  }
}

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

int bioDestroy(BIO* b) {
  BIO_set_data(b, nullptr);
  return 1;
}

BIO_METHOD* datagramMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "talpontiq datagram");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    BIO_meth_set_destroy(m, bioDestroy);
    return m;
  }();
  return method;
}

int verifyCertificate(X509_STORE_CTX* store, void* arg) {
  auto* impl = static_cast<DtlsEndpoint::Impl*>(arg);
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (!cert) return 0;
  impl->remote = sha256Of(cert);
  if (!impl->config.verifyFingerprint) return 1;
  if (!impl->expected) {
    impl->missingExpected = true;
    return 0;
  }
  if (!impl->remote || *impl->remote != *impl->expected) {
    impl->mismatch = true;
    return 0;
  }
  return 1;
}

// OpenSSL asks for the length of its (real-clock) retransmission timer here; we give it the
// same schedule our own timer runs on, so with a real clock both agree.
unsigned int timerCallback(SSL* ssl, unsigned int previousMicros) {
  auto* impl = static_cast<DtlsEndpoint::Impl*>(SSL_get_app_data(ssl));
  const int64_t initial = impl ? impl->config.timings.initialRto / 1000 : 1'000'000;
  const int64_t max = impl ? impl->config.timings.maxRto / 1000 : 60'000'000;
  if (previousMicros == 0) return static_cast<unsigned int>(initial);
  return static_cast<unsigned int>(std::min<int64_t>(int64_t{previousMicros} * 2, max));
}

}  // namespace

DtlsEndpoint::DtlsEndpoint(std::shared_ptr<const DtlsCertificate> certificate, DtlsConfig config)
    : impl_(std::make_unique<Impl>()) {
  impl_->certificate = std::move(certificate);
  impl_->config = config;
  impl_->rto = config.timings.initialRto;
  if (auto r = impl_->prepare(); !r) impl_->prepareError = r.error();
}

DtlsEndpoint::~DtlsEndpoint() = default;

const Fingerprint& DtlsEndpoint::localFingerprint() const {
  return impl_->certificate->fingerprint();
}
void DtlsEndpoint::setRemoteFingerprint(Fingerprint expected) {
  impl_->expected = std::move(expected);
}
std::optional<Fingerprint> DtlsEndpoint::remoteFingerprint() const {
  return impl_->remote;
}
std::optional<DtlsRole> DtlsEndpoint::role() const {
  return impl_->role;
}
DtlsState DtlsEndpoint::state() const {
  return impl_->state;
}
std::optional<SrtpKeyingMaterial> DtlsEndpoint::srtpKeys() const {
  return impl_->keys;
}

// The OpenSSL objects are made before start(): making them takes long enough (milliseconds)
// to put OpenSSL's real-clock timer visibly behind the instant start() is given.
std::expected<void, DtlsError> DtlsEndpoint::Impl::prepare() {
  Impl& d = *this;
  if (!d.certificate) return std::unexpected(DtlsError{DtlsErrorKind::Internal, "no certificate"});
  ERR_clear_error();
  d.ctx = SSL_CTX_new(DTLS_method());
  if (!d.ctx) return std::unexpected(DtlsError{DtlsErrorKind::Internal, opensslReason()});
  SSL_CTX_set_min_proto_version(d.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(d.ctx, DTLS1_2_VERSION);
  SSL_CTX_set_read_ahead(d.ctx, 1);
  SSL_CTX_set_options(d.ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  const std::string profiles =
      d.config.offerGcm ? "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80" : "SRTP_AES128_CM_SHA1_80";
  const auto& native = d.certificate->native();
  if (SSL_CTX_use_certificate(d.ctx, native.cert) != 1 || SSL_CTX_use_PrivateKey(d.ctx, native.key) != 1 ||
      SSL_CTX_set_cipher_list(d.ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA") != 1 ||
      SSL_CTX_set_tlsext_use_srtp(d.ctx, profiles.c_str()) != 0) {
    return std::unexpected(DtlsError{DtlsErrorKind::Internal, opensslReason()});
  }
  SSL_CTX_set_verify(d.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(d.ctx, verifyCertificate, &d);

  d.ssl = SSL_new(d.ctx);
  BIO* bio = BIO_new(datagramMethod());
  if (!d.ssl || !bio) {
    BIO_free(bio);
    return std::unexpected(DtlsError{DtlsErrorKind::Internal, opensslReason()});
  }
  BIO_set_data(bio, &d);
  SSL_set_bio(d.ssl, bio, bio);
  SSL_set_app_data(d.ssl, &d);
  SSL_set_mtu(d.ssl, static_cast<long>(d.config.mtu));
  DTLS_set_timer_cb(d.ssl, timerCallback);
  return {};
}

std::expected<void, DtlsError> DtlsEndpoint::start(Instant now, DtlsRole role) {
  Impl& d = *impl_;
  if (d.state != DtlsState::New) return std::unexpected(DtlsError{DtlsErrorKind::Internal, "already started"});
  if (!d.ssl) return std::unexpected(d.prepareError.value_or(DtlsError{DtlsErrorKind::Internal, {}}));
  if (role == DtlsRole::Client) {
    SSL_set_connect_state(d.ssl);
  } else {
    SSL_set_accept_state(d.ssl);
  }
  d.role = role;
  d.state = DtlsState::Handshaking;
  const bool flight = d.drive();
  d.updateTimer(now, flight);
  return {};
}

void DtlsEndpoint::handleDatagram(Instant now, std::span<const uint8_t> datagram) {
  Impl& d = *impl_;
  if (d.state != DtlsState::Handshaking && d.state != DtlsState::Connected) return;
  if (datagram.size() < 13) return;
  const bool wasConnected = d.state == DtlsState::Connected;
  const bool peerResent = d.isPeersPreviousFlight(datagram);
  d.input = datagram;
  const bool flight = d.drive();
  d.input = {};
  // Once we hold our final flight, the peer sending its previous flight again means it did not get ours.
  if (wasConnected && d.state == DtlsState::Connected && !flight && !d.lastFlight.empty() && peerResent &&
      (!d.lastResend || now - *d.lastResend >= d.config.timings.initialRto / 4)) {
    d.lastResend = now;
    d.resendLastFlight();
  }
  d.updateTimer(now, flight);
}

void DtlsEndpoint::handleTimeout(Instant now) {
  Impl& d = *impl_;
  if (d.state != DtlsState::Handshaking || !d.deadline || now < *d.deadline) return;
  if (d.retransmissions >= d.config.timings.maxRetransmissions) {
    return d.fail(DtlsErrorKind::HandshakeTimeout, {});
  }
  // With a real clock OpenSSL's own timer (set to the same schedule) has expired too and it
  // retransmits with fresh record numbers. When the caller's clock runs ahead of the real one
  // (simulated time) OpenSSL declines, and we resend the flight as it went out.
  ERR_clear_error();
  d.capturing = true;
  d.captured.clear();
  const int r = DTLSv1_handle_timeout(d.ssl);
  d.capturing = false;
  if (r < 0) {
    d.captured.clear();
    return d.failFromSsl();
  }
  if (r > 0 && !d.captured.empty()) {
    d.lastFlight = std::move(d.captured);
    d.anchorTimer(now);
  } else {
    d.captured.clear();
    // On a real clock OpenSSL's timer starts a little after the instant we were given. When the
    // caller's clock has moved about as far as the real one since the timer started, wait for
    // OpenSSL's timer (once) rather than resend ourselves.
    const auto left = d.opensslTimeLeft();
    if (!d.postponed && left && *left > 0 && d.timerRealLeftAtStart) {
      const int64_t realElapsed = *d.timerRealLeftAtStart - *left;
      const int64_t callerElapsed = now - d.timerStartedAt;
      if (realElapsed * 2 >= callerElapsed) {
        d.postponed = true;
        d.deadline = now + *left + 1'000'000;
        return;
      }
    }
    d.resendLastFlight();
  }
  d.captured.clear();
  d.postponed = false;
  ++d.retransmissions;
  d.rto = std::min(d.rto * 2, d.config.timings.maxRto);
  d.deadline = now + d.rto;
}

std::optional<Instant> DtlsEndpoint::nextTimeout() const {
  return impl_->deadline;
}

std::optional<std::vector<uint8_t>> DtlsEndpoint::pollTransmit() {
  if (impl_->out.empty()) return std::nullopt;
  auto d = std::move(impl_->out.front());
  impl_->out.pop_front();
  return d;
}

std::optional<DtlsEvent> DtlsEndpoint::pollEvent() {
  if (impl_->events.empty()) return std::nullopt;
  auto e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

std::expected<void, DtlsError> DtlsEndpoint::send(std::span<const uint8_t> bytes) {
  Impl& d = *impl_;
  switch (d.state) {
    case DtlsState::New:
      return std::unexpected(DtlsError{DtlsErrorKind::NotStarted, {}});
    case DtlsState::Handshaking:
      return std::unexpected(DtlsError{DtlsErrorKind::NotConnected, {}});
    case DtlsState::Closed:
    case DtlsState::Failed:
      return std::unexpected(DtlsError{DtlsErrorKind::Closed, {}});
    case DtlsState::Connected:
      break;
  }
  if (bytes.empty()) return {};
  if (bytes.size() > kMaxRecord) return std::unexpected(DtlsError{DtlsErrorKind::TooLarge, {}});
  ERR_clear_error();
  const int r = SSL_write(d.ssl, bytes.data(), static_cast<int>(bytes.size()));
  if (r <= 0) return std::unexpected(DtlsError{DtlsErrorKind::Internal, opensslReason()});
  return {};
}

void DtlsEndpoint::close() {
  Impl& d = *impl_;
  if (d.state == DtlsState::Handshaking || d.state == DtlsState::Connected) {
    ERR_clear_error();
    SSL_shutdown(d.ssl);
    ERR_clear_error();
  }
  if (d.state != DtlsState::Failed) d.state = DtlsState::Closed;
  d.deadline.reset();
  d.lastFlight.clear();
}

}  // namespace talpontiq::rtc
