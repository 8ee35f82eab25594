#pragma once
// The key with which the client signs: a software P-256 identity shared by every session made with
// it, or an outside signer (a hardware key) known by its public key and a signing callable.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <variant>

#include "protocol/core/keys.h"

namespace talpontiq::client {

using Signature64 = std::array<uint8_t, 64>;
using SecretKey32 = std::array<uint8_t, 32>;

// Why a key could not be made: the Key kind of the client's error, with its text.
struct KeyFailure {
  std::string text;
  friend bool operator==(const KeyFailure&, const KeyFailure&) = default;
};

// Fills the span from the operating system's entropy source; false when the source fails.
using EntropySource = std::function<bool(std::span<uint8_t>)>;
// getrandom(2), at most 256 bytes a request.
bool os_entropy(std::span<uint8_t> out);

class ClientKey {
 public:
  // Takes the message, gives the 64-byte r || s signature or nothing. Called concurrently.
  using Signer = std::function<std::optional<Signature64>(std::span<const uint8_t>)>;

  struct Local {
    std::shared_ptr<const core::keys::ClientIdentity> identity;
  };
  struct External {
    core::messages::PublicKey65 public_key{};
    std::shared_ptr<const Signer> signer;
  };

  explicit ClientKey(Local l) : form_(std::move(l)) {}
  explicit ClientKey(External e) : form_(std::move(e)) {}

  // "invalid secret key" when the bytes are not a valid P-256 scalar.
  static std::expected<ClientKey, KeyFailure> from_secret(std::span<const uint8_t, 32> secret);
  // Draws secrets until one is a valid scalar; "no randomness" when the source fails. With `kept`,
  // the accepted secret is copied there.
  static std::expected<ClientKey, KeyFailure> generate(const EntropySource& entropy = os_entropy,
                                                       SecretKey32* kept = nullptr);

  const core::messages::PublicKey65& public_key() const;
  // An outside signer's signature comes back with s in its low form.
  std::optional<Signature64> sign(std::span<const uint8_t> message) const;
  bool is_local() const { return std::holds_alternative<Local>(form_); }
  const std::variant<Local, External>& form() const { return form_; }

 private:
  std::variant<Local, External> form_;
};

// "Local(ClientIdentity { … })" or "External": never a secret.
std::ostream& operator<<(std::ostream& os, const ClientKey& k);

}  // namespace talpontiq::client
