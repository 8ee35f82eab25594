#pragma once
// The box client's one error type and the authority fingerprint it may name. Plain values with fixed
// English texts; the C interface turns each kind into a status code.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "protocol/session/diag.h"
#include "protocol/session/error.h"

namespace talpontiq::client {

// The library's diagnostic log: events go to the caller's sink, or nowhere.
using Diag = ::talpontiq::session::diag::Diag;
using DiagLevel = ::talpontiq::session::diag::Level;

struct Error;

namespace http {

// The first 16 bytes of the SHA-256 of the authority's Ed25519 public key: what the room's TV shows.
class AuthorityFingerprint {
 public:
  AuthorityFingerprint() = default;
  explicit AuthorityFingerprint(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  static AuthorityFingerprint of(std::span<const uint8_t, 32> key);
  // Spaces, hyphens and colons are dropped; the rest must be 32 hex digits. Else the `Key` kind.
  static std::expected<AuthorityFingerprint, Error> parse(std::string_view text);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // "0a1b2c3d 4e5f6071 ..." (35 characters).
  std::string text() const;
  std::string debug_string() const;

  // Constant time: every byte pair is compared.
  friend bool operator==(const AuthorityFingerprint& a, const AuthorityFingerprint& b);

 private:
  std::array<uint8_t, 16> bytes_{};
};

std::ostream& operator<<(std::ostream& os, const AuthorityFingerprint& f);

}  // namespace http

struct Error {
  enum class Kind : uint8_t {
    BoxUrl,
    Http,
    Refused,
    Unexpected,
    Signaling,
    Network,
    Session,
    Key,
    InvalidScopes,
    WrongBox,
  };

  Kind kind = Kind::Network;
  // BoxUrl, Http, Signaling, Network and Key: the carried text; Refused: the box's text; Unexpected and
  // InvalidScopes: the fixed text.
  std::string text;
  uint16_t status = 0;                                               // Refused
  std::optional<uint64_t> retry_after;                               // Refused; kept for the holder, never displayed
  std::optional<::talpontiq::session::error::SessionError> session;  // Session
  http::AuthorityFingerprint fingerprint;                            // WrongBox: the box's actual fingerprint

  static Error box_url(std::string t) { return make(Kind::BoxUrl, std::move(t)); }
  static Error http(std::string t) { return make(Kind::Http, std::move(t)); }
  static Error refused(std::string t, uint16_t status, std::optional<uint64_t> retry_after);
  static Error unexpected(std::string_view t) { return make(Kind::Unexpected, std::string(t)); }
  static Error signaling(std::string t) { return make(Kind::Signaling, std::move(t)); }
  static Error network(std::string t) { return make(Kind::Network, std::move(t)); }
  // The operating system's text for errno `e`.
  static Error network_errno(int e);
  static Error session_error(::talpontiq::session::error::SessionError e);
  static Error key(std::string t) { return make(Kind::Key, std::move(t)); }
  static Error invalid_scopes(std::string_view t) { return make(Kind::InvalidScopes, std::string(t)); }
  static Error wrong_box(const http::AuthorityFingerprint& actual);

  bool operator==(const Error&) const = default;

 private:
  static Error make(Kind k, std::string t) {
    Error e;
    e.kind = k;
    e.text = std::move(t);
    return e;
  }
};

// The display text: the kind's prefix and what it carries.
std::string describe(const Error& e);
std::ostream& operator<<(std::ostream& os, const Error& e);

}  // namespace talpontiq::client
