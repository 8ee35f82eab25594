#include "protocol/client/error.h"

#include <fmt/format.h>

#include <cstring>

#include "protocol/client/detail/text.h"
#include "protocol/core/keys.h"

namespace talpontiq::client {

namespace http {

AuthorityFingerprint AuthorityFingerprint::of(std::span<const uint8_t, 32> key) {
  const auto full = core::keys::Fingerprint::of(key).bytes();
  std::array<uint8_t, 16> half{};
  std::memcpy(half.data(), full.data(), half.size());
  return AuthorityFingerprint(half);
}

std::expected<AuthorityFingerprint, Error> AuthorityFingerprint::parse(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (c != ' ' && c != '-' && c != ':') kept.push_back(c);
  }
  const auto refuse = [] {
    return std::unexpected(Error::key("an authority fingerprint is 32 hex digits (the one the TV's QR carries)"));
  };
  if (kept.size() != 32) return refuse();
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = detail::hex_value(kept[2 * i]);
    const int lo = detail::hex_value(kept[2 * i + 1]);
    if (hi < 0 || lo < 0) return refuse();
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return AuthorityFingerprint(bytes);
}

std::string AuthorityFingerprint::text() const {
  std::string out;
  out.reserve(35);
  for (size_t i = 0; i < bytes_.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back(' ');
    out += fmt::format("{:02x}", bytes_[i]);
  }
  return out;
}

std::string AuthorityFingerprint::debug_string() const {
  return "AuthorityFingerprint(" + text() + ")";
}

bool operator==(const AuthorityFingerprint& a, const AuthorityFingerprint& b) {
  // Every pair is compared and folded together, so the time does not tell where two differ.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.bytes_.size(); ++i) diff = static_cast<uint8_t>(diff | (a.bytes_[i] ^ b.bytes_[i]));
  return diff == 0;
}

std::ostream& operator<<(std::ostream& os, const AuthorityFingerprint& f) {
  return os << f.text();
}

}  // namespace http

Error Error::refused(std::string t, uint16_t status, std::optional<uint64_t> retry_after) {
  Error e = make(Kind::Refused, std::move(t));
  e.status = status;
  e.retry_after = retry_after;
  return e;
}

Error Error::network_errno(int e) {
  return network(std::strerror(e));
}

Error Error::session_error(::talpontiq::session::error::SessionError s) {
  Error e = make(Kind::Session, ::talpontiq::session::error::describe(s));
  e.session = std::move(s);
  return e;
}

Error Error::wrong_box(const http::AuthorityFingerprint& actual) {
  Error e = make(Kind::WrongBox, {});
  e.fingerprint = actual;
  return e;
}

std::string describe(const Error& e) {
  switch (e.kind) {
    case Error::Kind::BoxUrl:
      return "box url: " + e.text;
    case Error::Kind::Http:
      return "http: " + e.text;
    case Error::Kind::Refused:
      return fmt::format("the box refused: {} (HTTP {})", e.text, e.status);
    case Error::Kind::Unexpected:
      return "unexpected response: " + e.text;
    case Error::Kind::Signaling:
      return "signaling: " + e.text;
    case Error::Kind::Network:
      return "network: " + e.text;
    case Error::Kind::Session:
      return "session: " + e.text;
    case Error::Kind::Key:
      return "key: " + e.text;
    case Error::Kind::InvalidScopes:
      return "invalid scopes: " + e.text;
    case Error::Kind::WrongBox:
      return "the box is not the one expected: its authority's fingerprint is " + e.fingerprint.text();
  }
  return e.text;
}

std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << describe(e);
}

}  // namespace talpontiq::client
