#pragma once
// Keys and key identifiers: fingerprints, the client's P-256 identity, the trusted issuer keys,
// and the box-side Ed25519 signers. Values are immutable once built; secrets are wiped when
// their holder goes away and never printed.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core/cbor.h"
#include "protocol/core/error.h"
#include "protocol/core/payloads.h"

namespace talpontiq::core::keys {

using cbor::Bytes;
using cbor::ByteView;
using error::KeyError;

// SHA-256 of a public key's bytes exactly as they travel.
class Fingerprint {
 public:
  Fingerprint() = default;
  explicit Fingerprint(const std::array<uint8_t, 32>& bytes) : bytes_(bytes) {}
  static Fingerprint of(ByteView data);

  const std::array<uint8_t, 32>& bytes() const { return bytes_; }

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  friend auto operator<=>(const Fingerprint&, const Fingerprint&) = default;

 private:
  std::array<uint8_t, 32> bytes_{};
};

// "Fingerprint(1a2b3c4d…)".
std::string describe(const Fingerprint& f);
std::ostream& operator<<(std::ostream& os, const Fingerprint& f);

// The client's software P-256 key pair.
class ClientIdentity {
 public:
  static std::expected<ClientIdentity, KeyError> from_secret(std::span<const uint8_t, 32> secret);
  ~ClientIdentity();
  ClientIdentity(ClientIdentity&& o) noexcept;
  ClientIdentity& operator=(ClientIdentity&& o) noexcept;
  ClientIdentity(const ClientIdentity&) = delete;
  ClientIdentity& operator=(const ClientIdentity&) = delete;

  // Deterministic ECDSA P-256 / SHA-256 (RFC 6979), low-S, r || s.
  std::array<uint8_t, 64> sign(ByteView message) const;
  const messages::PublicKey65& public_key() const { return public_key_; }
  const Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  ClientIdentity() = default;
  std::array<uint8_t, 32> secret_{};
  messages::PublicKey65 public_key_{};
  Fingerprint fingerprint_;
};

// "ClientIdentity { fingerprint: Fingerprint(…), .. }": never the secret or the key.
std::ostream& operator<<(std::ostream& os, const ClientIdentity& c);

// An Ed25519 key the client trusts to sign grants and box certificates, named by its kid.
class TrustedKey {
 public:
  static std::expected<TrustedKey, KeyError> create(std::string kid, std::span<const uint8_t, 32> public_key);
  const std::string& kid() const { return kid_; }
  const std::array<uint8_t, 32>& key() const { return key_; }

 private:
  TrustedKey(std::string kid, const std::array<uint8_t, 32>& key) : kid_(std::move(kid)), key_(key) {}
  std::string kid_;
  std::array<uint8_t, 32> key_{};
};

class TrustedCloudKeys {
 public:
  explicit TrustedCloudKeys(TrustedKey first) : first_(std::move(first)) {}
  // Two keys with distinct kids ("duplicate key id" otherwise).
  static std::expected<TrustedCloudKeys, KeyError> pair(TrustedKey first, TrustedKey second);

  std::vector<std::string_view> kids() const;
  // The first key whose kid equals these bytes (length and content), if any.
  const TrustedKey* find(ByteView kid) const;

 private:
  TrustedKey first_;
  std::optional<TrustedKey> second_;
};

// ["kid-a", "kid-b"]
std::ostream& operator<<(std::ostream& os, const TrustedCloudKeys& k);

// The box's own Ed25519 identity; signs welcomes (box side).
class BoxIdentity {
 public:
  static BoxIdentity from_seed(std::span<const uint8_t, 32> seed);
  ~BoxIdentity();
  BoxIdentity(const BoxIdentity&);
  BoxIdentity& operator=(const BoxIdentity&);
  BoxIdentity(BoxIdentity&&) noexcept;
  BoxIdentity& operator=(BoxIdentity&&) noexcept;

  const std::array<uint8_t, 32>& public_key() const;
  const Fingerprint& fingerprint() const { return fingerprint_; }
  Bytes sign_welcome(const messages::Welcome& w) const;

 private:
  struct Key;
  explicit BoxIdentity(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
  Fingerprint fingerprint_;
};

std::ostream& operator<<(std::ostream& os, const BoxIdentity& b);

// The grant issuer's Ed25519 key (box side and tests).
class CloudSigner {
 public:
  CloudSigner(std::string kid, std::span<const uint8_t, 32> seed);
  ~CloudSigner();
  CloudSigner(const CloudSigner&);
  CloudSigner& operator=(const CloudSigner&);
  CloudSigner(CloudSigner&&) noexcept;
  CloudSigner& operator=(CloudSigner&&) noexcept;

  const std::string& kid() const { return kid_; }
  const std::array<uint8_t, 32>& public_key() const;
  Bytes sign_grant(const messages::HoldGrant& g) const;
  Bytes sign_box_cert(const messages::BoxCert& c) const;
  Bytes sign(std::string_view content_type, ByteView payload) const;

 private:
  struct Key;
  std::string kid_;
  std::unique_ptr<Key> key_;
};

std::ostream& operator<<(std::ostream& os, const CloudSigner& c);

}  // namespace talpontiq::core::keys
