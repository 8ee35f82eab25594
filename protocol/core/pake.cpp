#include "protocol/core/pake.h"

#include <sodium.h>

#include <algorithm>
#include <ostream>

#include "protocol/core/detail/crypto_util.h"
#include "protocol/core/detail/ed25519.h"

namespace talpontiq::core::pake {

using detail::Digest;
using detail::wipe;

std::string describe(PakeError e) {
  return std::string(e.as_str());
}
std::ostream& operator<<(std::ostream& os, PakeError e) {
  return os << e.as_str();
}

namespace {

std::unexpected<PakeError> fail(PakeError e) {
  return std::unexpected(e);
}

void put_u32be(uint8_t* out, uint32_t v) {
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

// Absorbs the length of the bytes as 4 bytes big-endian, then the bytes.
void length_prefixed(detail::Sha256& h, ByteView b) {
  uint8_t len[4];
  put_u32be(len, static_cast<uint32_t>(b.size()));
  h.update({len, 4});
  h.update(b);
}

constexpr Key32 kNeutral = {1};

// A secret scalar for one slot: 64 stream bytes read little-endian, reduced modulo L.
Key32 slot_scalar(const Key32& seed, uint8_t slot) {
  SeededStream stream(seed, slot);
  std::array<uint8_t, 64> wide{};
  stream.fill(wide);
  Key32 scalar{};
  crypto_core_ed25519_scalar_reduce(scalar.data(), wide.data());
  wipe(wide.data(), wide.size());
  return scalar;
}

// n*P, or the neutral element when n is 0 mod L (python-spake2 does the same).
Key32 mul(const Key32& n, const Key32& p) {
  Key32 out{};
  if (crypto_scalarmult_ed25519_noclamp(out.data(), n.data(), p.data()) != 0) return kNeutral;
  return out;
}

Key32 mul_base(const Key32& n) {
  Key32 out{};
  if (crypto_scalarmult_ed25519_base_noclamp(out.data(), n.data()) != 0) return kNeutral;
  return out;
}

Key32 add(const Key32& p, const Key32& q) {
  Key32 out{};
  if (crypto_core_ed25519_add(out.data(), p.data(), q.data()) != 0) std::abort();  // both are points
  return out;
}

}  // namespace

SeededStream::SeededStream(const Key32& seed, uint8_t slot) : seed_(seed), slot_(slot) {}

SeededStream::~SeededStream() {
  wipe(seed_.data(), seed_.size());
  wipe(block_.data(), block_.size());
}

void SeededStream::fill(std::span<uint8_t> out) {
  for (uint8_t& b : out) {
    if (position_ == 32) {
      uint8_t tail[9];
      tail[0] = slot_;
      for (int i = 0; i < 8; ++i) tail[1 + i] = static_cast<uint8_t>(counter_ >> (56 - 8 * i));
      block_ = detail::sha256({cbor::as_bytes(kSeedLabel), seed_, {tail, 9}});
      ++counter_;
      position_ = 0;
    }
    b = block_[position_++];
  }
}

uint32_t SeededStream::next_u32() {
  uint8_t b[4];
  fill(b);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

uint64_t SeededStream::next_u64() {
  uint8_t b[8];
  fill(b);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

namespace spake2 {

Key32 password_to_scalar(ByteView password) {
  detail::sodium_ready();
  // HKDF-SHA256 with an empty salt, info "SPAKE2 pw", 48 bytes of output.
  const std::string_view info = "SPAKE2 pw";
  Digest prk = detail::hmac_sha256(Key32{}, {password});
  const uint8_t one = 1;
  const uint8_t two = 2;
  Digest t1 = detail::hmac_sha256(prk, {cbor::as_bytes(info), {&one, 1}});
  Digest t2 = detail::hmac_sha256(prk, {t1, cbor::as_bytes(info), {&two, 1}});
  std::array<uint8_t, 64> wide{};  // little-endian: the 48 big-endian bytes reversed
  for (size_t i = 0; i < 32; ++i) wide[47 - i] = t1[i];
  for (size_t i = 0; i < 16; ++i) wide[15 - i] = t2[i];
  Key32 out{};
  crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
  // Each of these gives the password scalar away as surely as the scalar itself.
  for (auto* d : {&prk, &t1, &t2}) wipe(d->data(), d->size());
  wipe(wide.data(), wide.size());
  return out;
}

State::~State() {
  clear();
}

void State::clear() {
  wipe(scalar_.data(), scalar_.size());
  wipe(pw_scalar_.data(), pw_scalar_.size());
  wipe(pw_hash_.data(), pw_hash_.size());
}

State::State(State&& o) noexcept
    : side_(o.side_),
      scalar_(o.scalar_),
      pw_scalar_(o.pw_scalar_),
      pw_hash_(o.pw_hash_),
      id_a_hash_(o.id_a_hash_),
      id_b_hash_(o.id_b_hash_),
      message_(o.message_) {
  o.clear();
}

State& State::operator=(State&& o) noexcept {
  if (this != &o) {
    side_ = o.side_;
    scalar_ = o.scalar_;
    pw_scalar_ = o.pw_scalar_;
    pw_hash_ = o.pw_hash_;
    id_a_hash_ = o.id_a_hash_;
    id_b_hash_ = o.id_b_hash_;
    message_ = o.message_;
    o.clear();
  }
  return *this;
}

State start(Side side, ByteView password, ByteView id_a, ByteView id_b, const Key32& scalar) {
  detail::sodium_ready();
  State s;
  s.side_ = side;
  s.scalar_ = scalar;
  s.pw_scalar_ = password_to_scalar(password);
  s.pw_hash_ = detail::sha256(password);
  s.id_a_hash_ = detail::sha256(id_a);
  s.id_b_hash_ = detail::sha256(id_b);
  const Key32& blinding = side == Side::A ? kM : kN;
  // Either term together with the message gives the password away to an offline search.
  Key32 x_point = mul_base(scalar);
  Key32 blind = mul(s.pw_scalar_, blinding);
  const Key32 point = add(x_point, blind);
  wipe(x_point.data(), x_point.size());
  wipe(blind.data(), blind.size());
  s.message_[0] = static_cast<uint8_t>(side);
  std::copy(point.begin(), point.end(), s.message_.begin() + 1);
  return s;
}

std::expected<Key32, PakeError> finish(State&& in, ByteView peer_message) {
  State s(std::move(in));
  const uint8_t want = static_cast<uint8_t>(s.side_ == Side::A ? Side::B : Side::A);
  if (peer_message.size() != 33 || peer_message[0] != want) return fail(PakeError::Malformed);
  Key32 peer{};
  std::copy(peer_message.begin() + 1, peer_message.end(), peer.begin());
  // On the curve, canonical, in the prime-order subgroup and not the neutral element.
  if (crypto_core_ed25519_is_valid_point(peer.data()) != 1) return fail(PakeError::Malformed);
  if (std::equal(peer.begin(), peer.end(), s.message_.begin() + 1)) return fail(PakeError::Malformed);
  const Key32& unblinding = s.side_ == Side::A ? kN : kM;
  Key32 unblinded{};
  Key32 blind = mul(s.pw_scalar_, unblinding);
  const bool unblinded_ok = crypto_core_ed25519_sub(unblinded.data(), peer.data(), blind.data()) == 0;
  wipe(blind.data(), blind.size());
  if (!unblinded_ok) return fail(PakeError::Malformed);
  Key32 k{};
  const bool k_ok = crypto_scalarmult_ed25519_noclamp(k.data(), s.scalar_.data(), unblinded.data()) == 0;
  wipe(unblinded.data(), unblinded.size());
  if (!k_ok) return fail(PakeError::Malformed);
  const ByteView own(s.message_.data() + 1, 32);
  const ByteView x_msg = s.side_ == Side::A ? own : ByteView(peer);
  const ByteView y_msg = s.side_ == Side::A ? ByteView(peer) : own;
  const Key32 key = detail::sha256({s.pw_hash_, s.id_a_hash_, s.id_b_hash_, x_msg, y_msg, k});
  wipe(k.data(), k.size());
  return key;
}

}  // namespace spake2

SlotKeys::~SlotKeys() {
  wipe(key.data(), key.size());
}

Key32 SlotKeys::box_mac(ByteView grant) const {
  detail::Sha256 h;
  length_prefixed(h, grant);
  const Digest g = h.finish();
  return detail::hmac_sha256(key, {cbor::as_bytes(kBoxLabel), transcript, g});
}

SlotKeys derive(const Key32& shared, ByteView client_pub, ByteView authority, ByteView session_id,
                std::span<const std::string> scope_words, ByteView client_message, ByteView box_message) {
  SlotKeys out;
  out.key = detail::sha256({cbor::as_bytes(kKeyLabel), shared});
  detail::Sha256 h;
  h.update(cbor::as_bytes(kTranscriptLabel));
  length_prefixed(h, client_pub);
  length_prefixed(h, authority);
  length_prefixed(h, session_id);
  uint8_t count[4];
  put_u32be(count, static_cast<uint32_t>(scope_words.size()));
  h.update({count, 4});
  for (const auto& w : scope_words) length_prefixed(h, cbor::as_bytes(w));
  length_prefixed(h, client_message);
  length_prefixed(h, box_message);
  out.transcript = h.finish();
  return out;
}

Key32 mac(const SlotKeys& keys, std::string_view label, std::initializer_list<ByteView> parts) {
  std::vector<ByteView> all{cbor::as_bytes(label)};
  all.insert(all.end(), parts.begin(), parts.end());
  Bytes msg;
  for (auto p : all) msg.insert(msg.end(), p.begin(), p.end());
  return detail::hmac_sha256(keys.key, {msg});
}

ClientPending client_start(const Key32& seed, ByteView code, const PublicKey65& client_pub, const Key32& authority) {
  ClientPending p;
  p.client_pub = client_pub;
  p.authority = authority;
  for (uint8_t slot = 0; slot < 2; ++slot) {
    Key32 scalar = slot_scalar(seed, slot);
    p.states.push_back(spake2::start(spake2::Side::A, code, client_pub, authority, scalar));
    wipe(scalar.data(), scalar.size());
    p.messages[slot] = p.states.back().message();
  }
  return p;
}

std::expected<ClientProof, PakeError> ClientPending::confirm(const SessionId& session_id,
                                                             std::span<const std::string> scope_words,
                                                             std::span<const Bytes> box_messages) && {
  if (box_messages.empty() || box_messages.size() > 2 || states.size() != 2) return fail(PakeError::Malformed);
  ClientProof proof;
  for (size_t i = 0; i < box_messages.size(); ++i) {
    auto shared = spake2::finish(std::move(states[i]), box_messages[i]);
    if (!shared) return fail(PakeError::Malformed);
    SlotKeys keys = derive(*shared, client_pub, authority, session_id, scope_words, messages[i], box_messages[i]);
    wipe(shared->data(), shared->size());
    proof.confirmations.push_back(mac(keys, kClientLabel, {keys.transcript}));
    proof.slots.push_back(keys);
  }
  return proof;
}

std::expected<void, PakeError> ClientProof::verify_box(size_t slot, ByteView grant, ByteView proof) const {
  if (slot >= slots.size() || proof.size() != 32) return fail(PakeError::ConfirmationFailed);
  if (!detail::equal_ct(slots[slot].box_mac(grant), proof)) return fail(PakeError::ConfirmationFailed);
  return {};
}

std::vector<Message> BoxPending::messages() const {
  std::vector<Message> out;
  for (const auto& s : slots) out.push_back(s.box_message);
  return out;
}

std::expected<BoxPending, PakeError> box_start(const Key32& seed, std::span<const Bytes> codes,
                                               const PublicKey65& client_pub, const Key32& authority,
                                               std::span<const Bytes> client_messages) {
  if (codes.empty() || codes.size() > 2 || client_messages.size() != 2) return fail(PakeError::Malformed);
  for (const auto& m : client_messages) {
    if (m.size() != 33 || m[0] != static_cast<uint8_t>(spake2::Side::A)) return fail(PakeError::Malformed);
  }
  BoxPending p;
  p.client_pub = client_pub;
  p.authority = authority;
  for (uint8_t slot = 0; slot < codes.size(); ++slot) {
    Key32 scalar = slot_scalar(seed, slot);
    BoxSlot s{spake2::start(spake2::Side::B, codes[slot], client_pub, authority, scalar), {}, {}};
    wipe(scalar.data(), scalar.size());
    std::copy(client_messages[slot].begin(), client_messages[slot].end(), s.client_message.begin());
    s.box_message = s.state.message();
    p.slots.push_back(std::move(s));
  }
  return p;
}

std::expected<BoxProof, PakeError> BoxPending::verify(const SessionId& session_id,
                                                      std::span<const std::string> scope_words,
                                                      std::span<const Bytes> confirmations) && {
  if (confirmations.size() != slots.size()) return fail(PakeError::ConfirmationFailed);
  for (size_t i = 0; i < slots.size(); ++i) {
    auto shared = spake2::finish(std::move(slots[i].state), slots[i].client_message);
    if (!shared) continue;
    SlotKeys keys =
        derive(*shared, client_pub, authority, session_id, scope_words, slots[i].client_message, slots[i].box_message);
    wipe(shared->data(), shared->size());
    const Key32 expected = mac(keys, kClientLabel, {keys.transcript});
    if (confirmations[i].size() == 32 && detail::equal_ct(expected, confirmations[i])) return BoxProof{keys, i};
  }
  return fail(PakeError::ConfirmationFailed);
}

}  // namespace talpontiq::core::pake
