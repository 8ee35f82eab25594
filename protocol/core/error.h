#pragma once
// Error values of the protocol core. Each has a fixed English text (describe / operator<<);
// nothing here is thrown.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace talpontiq::core {

namespace detail {
// Exact, case-sensitive lookup of a word in a word type's table.
template <class W>
constexpr std::optional<W> word_from_wire(std::string_view text) {
  for (size_t i = 0; i < W::kWords.size(); ++i) {
    if (W::kWords[i] == text) return W(static_cast<typename W::Value>(i));
  }
  return std::nullopt;
}
}  // namespace detail

namespace error {

// The protocol error code that travels on the wire (one byte, 0 to 8).
class ErrorCode {
 public:
  enum Value : uint8_t {
    Version,
    GrantInvalid,
    GrantExpired,
    WrongBox,
    ClientSig,
    Scope,
    EpochStale,
    Busy,
    RateLimited
  };
  static constexpr std::array<std::string_view, 9> kWords{"version",     "grant-invalid", "grant-expired",
                                                          "wrong-box",   "client-sig",    "scope",
                                                          "epoch-stale", "busy",          "rate-limited"};
  constexpr ErrorCode(Value v = Version) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }    // NOLINT(google-explicit-constructor)
  static constexpr std::optional<ErrorCode> from_wire(std::string_view w) {
    return detail::word_from_wire<ErrorCode>(w);
  }
  constexpr std::string_view as_str() const { return kWords[v_]; }

 private:
  Value v_;
};

// A refusal by the handshake or box-side checks: the code and, for busy and rate-limited, the
// seconds after which the request may be tried again.
struct Error {
  ErrorCode code;
  std::optional<uint64_t> retry_after;

  friend bool operator==(const Error&, const Error&) = default;
};

// The two outcomes of a failed read of a protocol object.
class DecodeError {
 public:
  enum Value : uint8_t { Malformed, UnsupportedVersion };
  constexpr DecodeError(Value v = Malformed) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }        // NOLINT(google-explicit-constructor)
  constexpr std::string_view as_str() const {
    return v_ == Malformed ? std::string_view("malformed message") : std::string_view("unsupported version");
  }

 private:
  Value v_;
};

class KeyError {
 public:
  enum Value : uint8_t { InvalidPublicKey, InvalidSecretKey, EmptyKeyId, DuplicateKeyId };
  static constexpr std::array<std::string_view, 4> kTexts{"invalid public key", "invalid secret key", "empty key id",
                                                          "duplicate key id"};
  constexpr KeyError(Value v = InvalidPublicKey) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }            // NOLINT(google-explicit-constructor)
  constexpr std::string_view as_str() const { return kTexts[v_]; }

 private:
  Value v_;
};

std::string describe(ErrorCode c);
std::string describe(const Error& e);  // "pontiq code=<word>"; retry_after is not shown
std::string describe(DecodeError e);
std::string describe(KeyError e);
std::ostream& operator<<(std::ostream& os, ErrorCode c);
std::ostream& operator<<(std::ostream& os, const Error& e);
std::ostream& operator<<(std::ostream& os, DecodeError e);
std::ostream& operator<<(std::ostream& os, KeyError e);
// The bare enumerators print their texts too, not a character.
inline std::ostream& operator<<(std::ostream& os, ErrorCode::Value c) {
  return os << ErrorCode(c);
}
inline std::ostream& operator<<(std::ostream& os, DecodeError::Value e) {
  return os << DecodeError(e);
}
inline std::ostream& operator<<(std::ostream& os, KeyError::Value e) {
  return os << KeyError(e);
}

}  // namespace error

namespace session {

// Why a session ended: one byte, 0 to 17. Values 0 to 8 are a rejected hello carrying the
// error code of the same number; 9 to 17 carry nothing.
class CloseReason {
 public:
  enum Kind : uint8_t {
    HelloRejected,
    HelloTimeout,
    DtlsMismatch,
    DtlsTimeout,
    Released,
    Revoked,
    Expired,
    Superseded,
    PeerBye,
    TransportClosed,
  };

  // Any kind but HelloRejected (which needs its code: use hello_rejected).
  constexpr CloseReason(Kind k) : value_(k == HelloRejected ? 0 : static_cast<uint8_t>(8 + k)) {}  // NOLINT
  static constexpr CloseReason hello_rejected(error::ErrorCode c) { return CloseReason(static_cast<uint8_t>(c), 0); }
  static constexpr std::optional<CloseReason> from_value(uint8_t v) {
    if (v > 17) return std::nullopt;
    return CloseReason(v, 0);
  }

  constexpr uint8_t value() const { return value_; }
  constexpr Kind kind() const { return value_ <= 8 ? HelloRejected : static_cast<Kind>(value_ - 8); }
  // The carried code of a rejected hello.
  constexpr std::optional<error::ErrorCode> code() const {
    if (value_ > 8) return std::nullopt;
    return error::ErrorCode(static_cast<error::ErrorCode::Value>(value_));
  }
  // The reason's word ("hello-rejected", "hello-timeout", ...).
  std::string_view word() const;

  friend constexpr bool operator==(CloseReason a, CloseReason b) { return a.value_ == b.value_; }

 private:
  constexpr CloseReason(uint8_t v, int /*raw*/) : value_(v) {}
  uint8_t value_;
};

// "reason=hello-rejected code=busy", "reason=peer-bye", ...: no number, no NUL, no line break.
std::string describe(CloseReason r);
std::ostream& operator<<(std::ostream& os, CloseReason r);

}  // namespace session

}  // namespace talpontiq::core
