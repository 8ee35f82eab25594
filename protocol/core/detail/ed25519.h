#pragma once
// Private Ed25519 helpers over libsodium (kept out of public headers).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace talpontiq::core::detail {

// Makes sure libsodium is initialised; cheap after the first call.
void sodium_ready();

// The 32 bytes decode as a point of the curve (compressed Edwards form).
bool ed25519_decodes(std::span<const uint8_t, 32> pub);
// The point has small order (8P is the neutral element). Only meaningful when it decodes.
bool ed25519_is_weak(std::span<const uint8_t, 32> pub);
// P + Q of two points that decode; none otherwise.
std::optional<std::array<uint8_t, 32>> ed25519_add(std::span<const uint8_t, 32> p, std::span<const uint8_t, 32> q);
// RFC 8032 verification, strict: canonical s, and neither the key nor R of small order.
bool ed25519_verify_strict(std::span<const uint8_t, 32> pub, std::span<const uint8_t> msg,
                           std::span<const uint8_t, 64> sig);

// A key pair derived from an RFC 8032 seed; the secret half is wiped on destruction.
class Ed25519Key {
 public:
  explicit Ed25519Key(std::span<const uint8_t, 32> seed);
  ~Ed25519Key();
  Ed25519Key(const Ed25519Key& o);
  Ed25519Key& operator=(const Ed25519Key& o);

  const std::array<uint8_t, 32>& public_key() const { return pk_; }
  std::array<uint8_t, 64> sign(std::span<const uint8_t> msg) const;

 private:
  std::array<uint8_t, 64> sk_{};
  std::array<uint8_t, 32> pk_{};
};

}  // namespace talpontiq::core::detail
