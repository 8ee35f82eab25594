#include "protocol/client/client_key.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>

#include "protocol/core/cose.h"

namespace talpontiq::client {

namespace {

// Wipes a secret copy when it goes out of scope, whatever the path.
struct Wipe {
  SecretKey32& bytes;
  ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

bool os_entropy(std::span<uint8_t> out) {
  while (!out.empty()) {
    const size_t want = std::min<size_t>(out.size(), 256);
    const ssize_t got = getrandom(out.data(), want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out = out.subspan(static_cast<size_t>(got));
  }
  return true;
}

std::expected<ClientKey, KeyFailure> ClientKey::from_secret(std::span<const uint8_t, 32> secret) {
  SecretKey32 copy;
  Wipe wipe{copy};
  std::copy(secret.begin(), secret.end(), copy.begin());
  auto identity = core::keys::ClientIdentity::from_secret(copy);
  if (!identity) return std::unexpected(KeyFailure{core::error::describe(identity.error())});
  return ClientKey(Local{std::make_shared<const core::keys::ClientIdentity>(std::move(*identity))});
}

std::expected<ClientKey, KeyFailure> ClientKey::generate(const EntropySource& entropy, SecretKey32* kept) {
  SecretKey32 secret;
  Wipe wipe{secret};
  while (true) {
    if (!entropy(secret)) return std::unexpected(KeyFailure{"no randomness"});
    auto key = from_secret(secret);
    if (!key) continue;  // not a valid scalar: draw again
    if (kept) *kept = secret;
    return key;
  }
}

const core::messages::PublicKey65& ClientKey::public_key() const {
  if (const auto* l = std::get_if<Local>(&form_)) return l->identity->public_key();
  return std::get<External>(form_).public_key;
}

std::optional<Signature64> ClientKey::sign(std::span<const uint8_t> message) const {
  if (const auto* l = std::get_if<Local>(&form_)) return l->identity->sign(core::keys::ByteView(message));
  const auto& e = std::get<External>(form_);
  if (!e.signer || !*e.signer) return std::nullopt;
  // An outside signer (a hardware key) may give s in either form; the box takes only the low one,
  // so every signature leaves here in it, whatever it signs.
  auto sig = (*e.signer)(message);
  if (!sig) return std::nullopt;
  return core::cose::low_s(*sig);
}

std::ostream& operator<<(std::ostream& os, const ClientKey& k) {
  if (const auto* l = std::get_if<ClientKey::Local>(&k.form())) return os << "Local(" << *l->identity << ")";
  return os << "External";
}

}  // namespace talpontiq::client
