#pragma once
// Private P-256 arithmetic over libcrypto's BIGNUM and EC_POINT (kept out of public headers).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace talpontiq::core::detail {

using P256Public = std::array<uint8_t, 65>;
using P256Signature = std::array<uint8_t, 64>;

// An uncompressed point 04 || X || Y that lies on the curve.
bool p256_valid_public(std::span<const uint8_t> pub);
// Q = d*G for 1 <= d < n; none when d is out of range.
std::optional<P256Public> p256_public_from_secret(std::span<const uint8_t, 32> d);
// Deterministic ECDSA (RFC 6979, HMAC-SHA256) over a SHA-256 digest, in low-S form.
P256Signature p256_sign(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> digest);
// The nonce RFC 6979 picks first for this key and digest (for tests against the RFC's vectors).
std::array<uint8_t, 32> p256_rfc6979_nonce(std::span<const uint8_t, 32> d, std::span<const uint8_t, 32> digest);
// r and s both in 1..n-1.
bool p256_rs_in_range(std::span<const uint8_t, 64> sig);
// s <= n/2 (meaningful only when in range).
bool p256_is_low_s(std::span<const uint8_t, 64> sig);
P256Signature p256_low_s(std::span<const uint8_t, 64> sig);
// Plain ECDSA verification of r || s over the digest; no range or low-S rule beyond libcrypto's.
bool p256_verify(std::span<const uint8_t> pub, std::span<const uint8_t, 32> digest, std::span<const uint8_t, 64> sig);

}  // namespace talpontiq::core::detail
