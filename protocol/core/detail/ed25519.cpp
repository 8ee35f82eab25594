#include "protocol/core/detail/ed25519.h"

#include <sodium.h>

#include <cstdlib>

#include "protocol/core/detail/crypto_util.h"

namespace talpontiq::core::detail {

void sodium_ready() {
  static const bool ready = [] { return sodium_init() >= 0; }();
  if (!ready) std::abort();
}

namespace {

// y below p = 2^255 - 19: RFC 8032 decoding refuses the other encodings, libsodium's point
// arithmetic reduces them silently.
bool canonical_y(std::span<const uint8_t, 32> pub) {
  if ((pub[31] & 0x7f) != 0x7f) return true;
  for (size_t i = 30; i > 0; --i) {
    if (pub[i] != 0xff) return true;
  }
  return pub[0] < 0xed;
}

}  // namespace

bool ed25519_decodes(std::span<const uint8_t, 32> pub) {
  sodium_ready();
  if (!canonical_y(pub)) return false;
  // Adding the neutral element decodes the point and checks that it lies on the curve, without
  // libsodium's stricter subgroup rule.
  std::array<uint8_t, 32> neutral{};
  neutral[0] = 1;
  std::array<uint8_t, 32> out{};
  return crypto_core_ed25519_add(out.data(), pub.data(), neutral.data()) == 0;
}

bool ed25519_is_weak(std::span<const uint8_t, 32> pub) {
  sodium_ready();
  std::array<uint8_t, 32> p{};
  std::copy(pub.begin(), pub.end(), p.begin());
  for (int i = 0; i < 3; ++i) {
    if (crypto_core_ed25519_add(p.data(), p.data(), p.data()) != 0) return true;
  }
  std::array<uint8_t, 32> neutral{};
  neutral[0] = 1;
  return p == neutral;
}

std::optional<std::array<uint8_t, 32>> ed25519_add(std::span<const uint8_t, 32> p, std::span<const uint8_t, 32> q) {
  sodium_ready();
  std::array<uint8_t, 32> out{};
  if (crypto_core_ed25519_add(out.data(), p.data(), q.data()) != 0) return std::nullopt;
  return out;
}

bool ed25519_verify_strict(std::span<const uint8_t, 32> pub, std::span<const uint8_t> msg,
                           std::span<const uint8_t, 64> sig) {
  sodium_ready();
  return crypto_sign_ed25519_verify_detached(sig.data(), msg.data(), msg.size(), pub.data()) == 0;
}

Ed25519Key::Ed25519Key(std::span<const uint8_t, 32> seed) {
  sodium_ready();
  crypto_sign_ed25519_seed_keypair(pk_.data(), sk_.data(), seed.data());
}

Ed25519Key::~Ed25519Key() {
  wipe(sk_.data(), sk_.size());
}

Ed25519Key::Ed25519Key(const Ed25519Key& o) = default;
Ed25519Key& Ed25519Key::operator=(const Ed25519Key& o) = default;

std::array<uint8_t, 64> Ed25519Key::sign(std::span<const uint8_t> msg) const {
  std::array<uint8_t, 64> sig{};
  crypto_sign_ed25519_detached(sig.data(), nullptr, msg.data(), msg.size(), sk_.data());
  return sig;
}

}  // namespace talpontiq::core::detail
