#include "protocol/core/keys.h"

#include <ostream>

#include "protocol/core/cose.h"
#include "protocol/core/detail/crypto_util.h"
#include "protocol/core/detail/ed25519.h"
#include "protocol/core/detail/p256.h"

namespace talpontiq::core::keys {

Fingerprint Fingerprint::of(ByteView data) {
  return Fingerprint(detail::sha256(data));
}

std::string describe(const Fingerprint& f) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "Fingerprint(";
  for (size_t i = 0; i < 4; ++i) {
    out += kDigits[f.bytes()[i] >> 4];
    out += kDigits[f.bytes()[i] & 15];
  }
  out += "\u2026)";
  return out;
}

std::ostream& operator<<(std::ostream& os, const Fingerprint& f) {
  return os << describe(f);
}

std::expected<ClientIdentity, KeyError> ClientIdentity::from_secret(std::span<const uint8_t, 32> secret) {
  auto pub = detail::p256_public_from_secret(secret);
  if (!pub) return std::unexpected(KeyError::InvalidSecretKey);
  ClientIdentity id;
  std::copy(secret.begin(), secret.end(), id.secret_.begin());
  id.public_key_ = *pub;
  id.fingerprint_ = Fingerprint::of(id.public_key_);
  return id;
}

ClientIdentity::~ClientIdentity() {
  detail::wipe(secret_.data(), secret_.size());
}

ClientIdentity::ClientIdentity(ClientIdentity&& o) noexcept
    : secret_(o.secret_), public_key_(o.public_key_), fingerprint_(o.fingerprint_) {
  detail::wipe(o.secret_.data(), o.secret_.size());
}

ClientIdentity& ClientIdentity::operator=(ClientIdentity&& o) noexcept {
  if (this != &o) {
    secret_ = o.secret_;
    public_key_ = o.public_key_;
    fingerprint_ = o.fingerprint_;
    detail::wipe(o.secret_.data(), o.secret_.size());
  }
  return *this;
}

std::array<uint8_t, 64> ClientIdentity::sign(ByteView message) const {
  const auto digest = detail::sha256(message);
  return detail::p256_sign(secret_, digest);
}

std::ostream& operator<<(std::ostream& os, const ClientIdentity& c) {
  return os << "ClientIdentity { fingerprint: " << c.fingerprint() << ", .. }";
}

std::expected<TrustedKey, KeyError> TrustedKey::create(std::string kid, std::span<const uint8_t, 32> public_key) {
  if (kid.empty()) return std::unexpected(KeyError::EmptyKeyId);
  if (!detail::ed25519_decodes(public_key) || detail::ed25519_is_weak(public_key)) {
    return std::unexpected(KeyError::InvalidPublicKey);
  }
  std::array<uint8_t, 32> key{};
  std::copy(public_key.begin(), public_key.end(), key.begin());
  return TrustedKey(std::move(kid), key);
}

std::expected<TrustedCloudKeys, KeyError> TrustedCloudKeys::pair(TrustedKey first, TrustedKey second) {
  if (first.kid() == second.kid()) return std::unexpected(KeyError::DuplicateKeyId);
  TrustedCloudKeys keys(std::move(first));
  keys.second_ = std::move(second);
  return keys;
}

std::vector<std::string_view> TrustedCloudKeys::kids() const {
  std::vector<std::string_view> out{first_.kid()};
  if (second_) out.push_back(second_->kid());
  return out;
}

const TrustedKey* TrustedCloudKeys::find(ByteView kid) const {
  if (cbor::as_text(kid) == first_.kid()) return &first_;
  if (second_ && cbor::as_text(kid) == second_->kid()) return &*second_;
  return nullptr;
}

std::ostream& operator<<(std::ostream& os, const TrustedCloudKeys& k) {
  os << "[";
  bool first = true;
  for (auto kid : k.kids()) {
    if (!first) os << ", ";
    first = false;
    os << '"' << kid << '"';
  }
  return os << "]";
}

namespace {
Bytes sign_ed25519_object(const detail::Ed25519Key& key, std::string_view content_type, ByteView kid,
                          ByteView payload) {
  const Bytes header = cose::protected_header(cose::Algorithm::Ed25519, content_type, kid);
  const auto sig = key.sign(cose::to_be_signed(header, payload));
  return cose::envelope(header, payload, sig);
}
}  // namespace

struct BoxIdentity::Key {
  detail::Ed25519Key key;
};

BoxIdentity::BoxIdentity(std::unique_ptr<Key> key)
    : key_(std::move(key)), fingerprint_(Fingerprint::of(key_->key.public_key())) {}
BoxIdentity BoxIdentity::from_seed(std::span<const uint8_t, 32> seed) {
  return BoxIdentity(std::make_unique<Key>(Key{detail::Ed25519Key(seed)}));
}
BoxIdentity::~BoxIdentity() = default;
BoxIdentity::BoxIdentity(const BoxIdentity& o) : key_(std::make_unique<Key>(*o.key_)), fingerprint_(o.fingerprint_) {}
BoxIdentity& BoxIdentity::operator=(const BoxIdentity& o) {
  if (this != &o) {
    key_ = std::make_unique<Key>(*o.key_);
    fingerprint_ = o.fingerprint_;
  }
  return *this;
}
BoxIdentity::BoxIdentity(BoxIdentity&&) noexcept = default;
BoxIdentity& BoxIdentity::operator=(BoxIdentity&&) noexcept = default;

const std::array<uint8_t, 32>& BoxIdentity::public_key() const {
  return key_->key.public_key();
}

Bytes BoxIdentity::sign_welcome(const messages::Welcome& w) const {
  return sign_ed25519_object(key_->key, cose::kWelcomeType, fingerprint_.bytes(), w.to_payload());
}

std::ostream& operator<<(std::ostream& os, const BoxIdentity& b) {
  return os << "BoxIdentity { fingerprint: " << b.fingerprint() << ", .. }";
}

struct CloudSigner::Key {
  detail::Ed25519Key key;
};

CloudSigner::CloudSigner(std::string kid, std::span<const uint8_t, 32> seed)
    : kid_(std::move(kid)), key_(std::make_unique<Key>(Key{detail::Ed25519Key(seed)})) {}
CloudSigner::~CloudSigner() = default;
CloudSigner::CloudSigner(const CloudSigner& o) : kid_(o.kid_), key_(std::make_unique<Key>(*o.key_)) {}
CloudSigner& CloudSigner::operator=(const CloudSigner& o) {
  if (this != &o) {
    kid_ = o.kid_;
    key_ = std::make_unique<Key>(*o.key_);
  }
  return *this;
}
CloudSigner::CloudSigner(CloudSigner&&) noexcept = default;
CloudSigner& CloudSigner::operator=(CloudSigner&&) noexcept = default;

const std::array<uint8_t, 32>& CloudSigner::public_key() const {
  return key_->key.public_key();
}

Bytes CloudSigner::sign(std::string_view content_type, ByteView payload) const {
  return sign_ed25519_object(key_->key, content_type, cbor::as_bytes(kid_), payload);
}
Bytes CloudSigner::sign_grant(const messages::HoldGrant& g) const {
  return sign(cose::kHoldGrantType, g.to_payload());
}
Bytes CloudSigner::sign_box_cert(const messages::BoxCert& c) const {
  return sign(cose::kBoxCertType, c.to_payload());
}

std::ostream& operator<<(std::ostream& os, const CloudSigner& c) {
  return os << "CloudSigner { kid: \"" << c.kid() << "\", .. }";
}

}  // namespace talpontiq::core::keys
