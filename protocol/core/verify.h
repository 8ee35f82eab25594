#pragma once
// The client's handshake checks: the hold grant against the trusted issuer keys, the signed
// hello, and the box's welcome with its certificate. Sans-I/O: times come in as arguments.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "protocol/core/cbor.h"
#include "protocol/core/error.h"
#include "protocol/core/keys.h"
#include "protocol/core/payloads.h"

namespace talpontiq::core::verify {

using cbor::Bytes;
using cbor::ByteView;
using error::Error;
using error::ErrorCode;

// Form, content, issuer key and signature of a hold grant; no time check.
std::expected<messages::HoldGrant, Error> verify_grant(const keys::TrustedCloudKeys& trusted, ByteView grant);

struct VerifiedWelcome {
  messages::BoxCert box_cert;
  messages::Fp32 dtls_fp{};  // the box's DTLS certificate fingerprint, checked later by the session
  messages::Nonce16 nonce_b{};
  messages::ScopeSet granted;
};

// Signs the bytes of a signed structure: r || s, or none when the signer failed.
using HelloSigner = std::function<std::optional<std::array<uint8_t, 64>>(ByteView to_be_signed)>;

class ClientHandshake {
 public:
  // Checks the grant and that it names this client's key.
  static std::expected<ClientHandshake, Error> create(const keys::TrustedCloudKeys& trusted, Bytes grant_bytes,
                                                      const messages::PublicKey65& client_pub,
                                                      const messages::Fp32& dtls_fp, const messages::Nonce16& nonce_c);

  // The hello's COSE_Sign1 bytes, signed with a software identity.
  Bytes hello(const keys::ClientIdentity& identity, uint64_t ts) const;
  // The same object signed through another signer (its signature is put in low-S form).
  std::optional<Bytes> hello_with(const HelloSigner& signer, uint64_t ts) const;

  std::expected<VerifiedWelcome, Error> verify_welcome(const keys::TrustedCloudKeys& trusted, uint64_t now,
                                                       uint64_t skew, ByteView welcome) const;

  const messages::HoldGrant& grant() const { return grant_; }
  const Bytes& grant_bytes() const { return grant_bytes_; }
  const messages::Fp32& dtls_fp() const { return dtls_fp_; }
  const messages::Nonce16& nonce_c() const { return nonce_c_; }
  const messages::PublicKey65& client_pub() const { return client_pub_; }

 private:
  ClientHandshake() = default;
  messages::HoldGrant grant_;
  Bytes grant_bytes_;
  messages::Fp32 dtls_fp_{};
  messages::Nonce16 nonce_c_{};
  messages::PublicKey65 client_pub_{};
};

}  // namespace talpontiq::core::verify
