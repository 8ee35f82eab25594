#pragma once
// COSE_Sign1 objects in their one canonical layout: builders for the protected header, the
// signed structure and the envelope; a strict parser; low-S normalisation; ES256 and Ed25519
// signature checks.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "protocol/core/cbor.h"

namespace talpontiq::core::cose {

using cbor::Bytes;
using cbor::ByteView;
using cbor::DecodeError;
using Signature = std::array<uint8_t, 64>;

enum class Algorithm : uint8_t {
  ES256,    // -7, ECDSA P-256 with SHA-256
  Ed25519,  // -19
};

inline constexpr std::string_view kHoldGrantType = "application/vnd.talvane.pontiq.hold-grant+cbor";
inline constexpr std::string_view kBoxCertType = "application/vnd.talvane.pontiq.box-cert+cbor";
inline constexpr std::string_view kWelcomeType = "application/vnd.talvane.pontiq.welcome+cbor";
inline constexpr std::string_view kHelloType = "application/vnd.talvane.pontiq.hello+cbor";

// {1: alg, 3: content type, 4: kid} in that order.
Bytes protected_header(Algorithm alg, std::string_view content_type, ByteView kid);
// ["Signature1", protected, h'', payload]: the bytes that are signed.
Bytes to_be_signed(ByteView protected_bytes, ByteView payload);
// 18([protected, {}, payload, signature]).
Bytes envelope(ByteView protected_bytes, ByteView payload, ByteView signature);

// r || s with s replaced by n - s when above n/2; bytes that are no valid signature come back as
// they are.
Signature low_s(std::span<const uint8_t, 64> signature);

// A parsed object whose payload is a versioned map.
struct Signed {
  Bytes protected_bytes;  // as received
  Bytes payload;
  Signature signature{};
  Bytes kid;
  cbor::Fields fields;  // the payload's fields, version checked and removed
};

// Strict parse: anything but the canonical layout for this algorithm and content type is
// Malformed; a payload "v" other than 1 is UnsupportedVersion.
std::expected<Signed, DecodeError> parse(ByteView object, Algorithm alg, std::string_view content_type);

// The signature rules over plain message bytes: a 64-byte r || s with r and s in 1..n-1, s at
// most n/2, valid ECDSA P-256 over SHA-256 of the message.
bool verify_es256_message(ByteView message, ByteView public_key65, ByteView signature);
// 64 bytes, strict Ed25519 (canonical s, no small-order key or R).
bool verify_ed25519_message(ByteView message, std::span<const uint8_t, 32> public_key, ByteView signature);

// r and s in 1..n-1, s at most n/2, and a valid ECDSA signature over the signed structure.
bool verify_es256(const Signed& s, ByteView public_key65);
// Strict Ed25519 (canonical s, no small-order key or R) over the signed structure.
bool verify_ed25519(const Signed& s, std::span<const uint8_t, 32> public_key);

}  // namespace talpontiq::core::cose
