#pragma once
// The pairing exchange: SPAKE2 on the Ed25519 group, run once per code slot, with per-slot keys,
// a transcript hash, HMAC confirmations and the box's proof over the grant it issues. Sans-I/O;
// the HTTPS requests around it belong to the box client. Both halves (client and box) live here
// and use the same labels and group constants.

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/core/cbor.h"

namespace talpontiq::core::pake {

using cbor::Bytes;
using cbor::ByteView;
using Key32 = std::array<uint8_t, 32>;
using Message = std::array<uint8_t, 33>;  // side byte, then a compressed Edwards point
using SessionId = std::array<uint8_t, 16>;
using PublicKey65 = std::array<uint8_t, 65>;

// The five labels that keep the uses of SHA-256 and HMAC apart; each is used nowhere else.
inline constexpr std::string_view kSeedLabel = "talpontiq/pake/seed/v01";
inline constexpr std::string_view kKeyLabel = "talpontiq/pake/key/v01";
inline constexpr std::string_view kTranscriptLabel = "talpontiq/pake/transcript/v01";
inline constexpr std::string_view kClientLabel = "talpontiq/pake/client/v01";
inline constexpr std::string_view kBoxLabel = "talpontiq/pake/box/v01";
static_assert(kSeedLabel.size() == 23 && kKeyLabel.size() == 22 && kTranscriptLabel.size() == 29 &&
              kClientLabel.size() == 25 && kBoxLabel.size() == 22);

// The labels that open the signed bytes of the three room requests a grant holder makes (accept an offer,
// decline it, renew the grant); each is used nowhere else, and the box reads the same ones.
inline constexpr std::string_view kRoomAcceptLabel = "talpontiq/room/accept/v01";
inline constexpr std::string_view kRoomDeclineLabel = "talpontiq/room/decline/v01";
inline constexpr std::string_view kRenewLabel = "talpontiq/renew/v01";
static_assert(kRoomAcceptLabel.size() == 25 && kRoomDeclineLabel.size() == 26 && kRenewLabel.size() == 19);

class PakeError {
 public:
  enum Value : uint8_t { Malformed, ConfirmationFailed };
  constexpr PakeError(Value v = Malformed) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }      // NOLINT(google-explicit-constructor)
  constexpr std::string_view as_str() const {
    return v_ == Malformed ? std::string_view("malformed PAKE message") : std::string_view("PAKE confirmation failed");
  }

 private:
  Value v_;
};
std::string describe(PakeError e);
std::ostream& operator<<(std::ostream& os, PakeError e);
inline std::ostream& operator<<(std::ostream& os, PakeError::Value e) {
  return os << PakeError(e);
}

// A deterministic byte stream from a seed and a slot: SHA-256 blocks over
// (seed label, seed, slot, counter big-endian).
class SeededStream {
 public:
  SeededStream(const Key32& seed, uint8_t slot);
  ~SeededStream();
  SeededStream(const SeededStream&) = delete;
  SeededStream& operator=(const SeededStream&) = delete;

  void fill(std::span<uint8_t> out);
  uint32_t next_u32();  // little-endian
  uint64_t next_u64();  // little-endian

 private:
  Key32 seed_;
  uint8_t slot_;
  uint64_t counter_ = 0;
  Key32 block_{};
  size_t position_ = 32;
};

// SPAKE2 on the Ed25519 group, compatible with python-spake2's Ed25519 parameters: blinding
// elements M and N, the password-to-scalar rule (HKDF-SHA256, info "SPAKE2 pw", 48 bytes,
// big-endian, mod L) and the key SHA-256(H(pw) | H(idA) | H(idB) | X | Y | K).
namespace spake2 {

enum class Side : uint8_t { A = 0x41, B = 0x42 };

// The encodings of M and N (seeds "M" and "N").
inline constexpr Key32 kM = {0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f,
                             0x8c, 0x78, 0x54, 0x96, 0x3b, 0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6,
                             0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
inline constexpr Key32 kN = {0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72,
                             0xea, 0xf9, 0xc3, 0xc6, 0x32, 0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65,
                             0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

// Little-endian scalar mod L.
Key32 password_to_scalar(ByteView password);

// One side's state between start and finish; its secrets are wiped when it goes away.
class State {
 public:
  ~State();
  State(State&&) noexcept;
  State& operator=(State&&) noexcept;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  const Message& message() const { return message_; }

 private:
  friend State start(Side, ByteView, ByteView, ByteView, const Key32&);
  friend std::expected<Key32, PakeError> finish(State&&, ByteView);
  State() = default;
  void clear();

  Side side_ = Side::A;
  Key32 scalar_{};
  Key32 pw_scalar_{};
  Key32 pw_hash_{};
  Key32 id_a_hash_{};
  Key32 id_b_hash_{};
  Message message_{};
};

// scalar: the caller's secret scalar, little-endian, below L.
State start(Side side, ByteView password, ByteView id_a, ByteView id_b, const Key32& scalar);
// The 32-byte shared key, or Malformed when the peer's message is not 33 bytes, carries our own
// side byte, is not a point of the prime-order subgroup, is the neutral element, or reflects ours.
std::expected<Key32, PakeError> finish(State&& state, ByteView peer_message);

}  // namespace spake2

struct SlotKeys {
  Key32 key{};
  Key32 transcript{};

  ~SlotKeys();  // wipes the key

  // HMAC(key, box label | transcript | SHA-256(LP(grant))).
  Key32 box_mac(ByteView grant) const;
};

// SHA-256 of the key label and the shared secret; the transcript over the exchange's inputs.
SlotKeys derive(const Key32& shared, ByteView client_pub, ByteView authority, ByteView session_id,
                std::span<const std::string> scope_words, ByteView client_message, ByteView box_message);
// HMAC-SHA256 keyed with the slot key over the label followed directly by the parts.
Key32 mac(const SlotKeys& keys, std::string_view label, std::initializer_list<ByteView> parts);

struct ClientProof {
  std::vector<Key32> confirmations;  // one per answered slot, slot order
  std::vector<SlotKeys> slots;

  std::expected<void, PakeError> verify_box(size_t slot, ByteView grant, ByteView proof) const;
};

struct ClientPending {
  std::vector<spake2::State> states;  // slot 0, slot 1
  std::array<Message, 2> messages{};
  PublicKey65 client_pub{};
  Key32 authority{};

  // Pairs box message i with slot i; 1 or 2 messages.
  std::expected<ClientProof, PakeError> confirm(const SessionId& session_id, std::span<const std::string> scope_words,
                                                std::span<const Bytes> box_messages) &&;
};

ClientPending client_start(const Key32& seed, ByteView code, const PublicKey65& client_pub, const Key32& authority);

// Box side.
struct BoxSlot {
  spake2::State state;
  Message client_message{};
  Message box_message{};
};

struct BoxProof {
  SlotKeys keys;
  size_t slot = 0;
  Key32 grant_tag(ByteView grant) const { return keys.box_mac(grant); }
};

struct BoxPending {
  std::vector<BoxSlot> slots;
  PublicKey65 client_pub{};
  Key32 authority{};

  std::vector<Message> messages() const;
  // The first slot whose confirmation matches.
  std::expected<BoxProof, PakeError> verify(const SessionId& session_id, std::span<const std::string> scope_words,
                                            std::span<const Bytes> confirmations) &&;
};

std::expected<BoxPending, PakeError> box_start(const Key32& seed, std::span<const Bytes> codes,
                                               const PublicKey65& client_pub, const Key32& authority,
                                               std::span<const Bytes> client_messages);

}  // namespace talpontiq::core::pake
