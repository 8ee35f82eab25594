#pragma once
// The identity payloads (hold grant, box certificate, hello, welcome, presence proof) and their
// word types. Each encodes to one deterministic CBOR map and is read back strictly: the decoded
// value must encode to exactly the bytes received.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core/cbor.h"
#include "protocol/core/words.h"

namespace talpontiq::core::messages {

using cbor::Bytes;
using cbor::ByteView;
using cbor::DecodeError;
using Fp32 = std::array<uint8_t, 32>;
using Nonce16 = std::array<uint8_t, 16>;
using PublicKey65 = std::array<uint8_t, 65>;

class Scope {
 public:
  enum Value : uint8_t { Camera, Mic, Speaker, ScreenToTv, Control, Record };
  static constexpr std::array<std::string_view, 6> kWords{"camera",       "mic",     "speaker",
                                                          "screen-to-tv", "control", "record"};
  TALPONTIQ_WORD_TYPE(Scope);
};

class Context {
 public:
  enum Value : uint8_t { Host, Team, Admin };
  static constexpr std::array<std::string_view, 3> kWords{"host", "team", "admin"};
  TALPONTIQ_WORD_TYPE(Context);
};

class Role {
 public:
  enum Value : uint8_t { Owner, Companion };
  static constexpr std::array<std::string_view, 2> kWords{"owner", "companion"};
  TALPONTIQ_WORD_TYPE(Role);
};

class PresenceKind {
 public:
  enum Value : uint8_t { Qr, Code, Cable };
  static constexpr std::array<std::string_view, 3> kWords{"qr", "code", "cable"};
  TALPONTIQ_WORD_TYPE(PresenceKind);
};

// A set of scopes in one byte: bit i is the scope of value i.
class ScopeSet {
 public:
  constexpr ScopeSet() = default;
  constexpr explicit ScopeSet(uint8_t bits) : bits_(bits & 63) {}
  constexpr ScopeSet(std::initializer_list<Scope> scopes) {
    for (Scope s : scopes) insert(s);
  }
  static constexpr ScopeSet all() { return ScopeSet(63); }
  // Refused (none) when a word is not a scope word or occurs twice.
  static std::optional<ScopeSet> from_wire(const std::vector<std::string>& words);

  constexpr uint8_t bits() const { return bits_; }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool contains(Scope s) const { return bits_ & (1u << static_cast<uint8_t>(s)); }
  constexpr void insert(Scope s) { bits_ = static_cast<uint8_t>(bits_ | (1u << static_cast<uint8_t>(s))); }
  constexpr bool is_subset_of(ScopeSet o) const { return (bits_ & ~o.bits_) == 0; }
  constexpr ScopeSet operator&(ScopeSet o) const { return ScopeSet(static_cast<uint8_t>(bits_ & o.bits_)); }
  // The members in scope order.
  std::vector<Scope> members() const;
  std::vector<std::string_view> words() const;

  friend constexpr bool operator==(ScopeSet, ScopeSet) = default;

 private:
  uint8_t bits_ = 0;
};

struct HoldGrant {
  std::string hold_id;
  std::string box_id;
  Fp32 box_fp{};
  Fp32 client_fp{};
  ScopeSet scopes;
  Context context;
  uint64_t epoch = 0;
  uint64_t iat = 0;
  uint64_t exp = 0;
  std::optional<uint64_t> offline_cap;
  std::optional<Role> role;

  Bytes to_payload() const;
  // Reads the field list of a payload whose version was already checked; payload is the bytes
  // the list came from, which the result must encode back to.
  static std::expected<HoldGrant, DecodeError> from_payload(cbor::Fields fields, ByteView payload);
  // Fields::versioned and from_payload.
  static std::expected<HoldGrant, DecodeError> decode(ByteView payload);

  friend bool operator==(const HoldGrant&, const HoldGrant&) = default;
};

struct BoxCert {
  std::string box_id;
  std::string room_slug;
  Fp32 box_pub{};  // Ed25519 public key
  uint64_t nbf = 0;
  uint64_t exp = 0;

  Bytes to_payload() const;
  static std::expected<BoxCert, DecodeError> from_payload(cbor::Fields fields, ByteView payload);
  static std::expected<BoxCert, DecodeError> decode(ByteView payload);

  friend bool operator==(const BoxCert&, const BoxCert&) = default;
};

struct Hello {
  Bytes grant;               // the COSE hold grant as received
  PublicKey65 client_pub{};  // uncompressed P-256 point
  Fp32 dtls_fp{};
  Nonce16 nonce_c{};
  uint64_t ts = 0;

  Bytes to_payload() const;
  static std::expected<Hello, DecodeError> from_payload(cbor::Fields fields, ByteView payload);
  static std::expected<Hello, DecodeError> decode(ByteView payload);

  friend bool operator==(const Hello&, const Hello&) = default;
};

struct Welcome {
  Bytes box_cert;  // the COSE box certificate
  Fp32 dtls_fp{};
  Nonce16 nonce_c{};
  Nonce16 nonce_b{};
  std::string hold_id;
  Fp32 client_fp{};
  ScopeSet granted;

  Bytes to_payload() const;
  static std::expected<Welcome, DecodeError> from_payload(cbor::Fields fields, ByteView payload);
  static std::expected<Welcome, DecodeError> decode(ByteView payload);

  friend bool operator==(const Welcome&, const Welcome&) = default;
};

// The box side's unversioned presence map.
struct PresenceProof {
  PresenceKind kind;
  Nonce16 nonce{};
  std::string box_id;

  Bytes encode() const;
  static std::expected<PresenceProof, DecodeError> decode(ByteView bytes);

  friend bool operator==(const PresenceProof&, const PresenceProof&) = default;
};

}  // namespace talpontiq::core::messages
