#include "protocol/core/pake.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include "protocol/core/detail/crypto_util.h"
#include "protocol/core/detail/ed25519.h"
#include "protocol/core/testing/test_util.h"

namespace talpontiq::core::pake {
namespace {

using testing::hex;

Bytes b(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
template <size_t N>
Bytes b(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

struct Parties {
  Key32 client_seed{};
  Key32 box_seed{};
  PublicKey65 client_pub{};
  Key32 authority{};
  SessionId session{};
  std::vector<std::string> scopes{"camera", "screen-to-tv"};
  Parties() {
    client_seed.fill(0x11);
    box_seed.fill(0x22);
    client_pub.fill(0x04);
    authority.fill(0x0a);
    session.fill(0x5e);
  }
};

std::vector<Bytes> to_bytes(const std::vector<Message>& ms) {
  std::vector<Bytes> out;
  for (const auto& m : ms) out.push_back(b(m));
  return out;
}
std::vector<Bytes> to_bytes(const std::vector<Key32>& ks) {
  std::vector<Bytes> out;
  for (const auto& k : ks) out.push_back(b(k));
  return out;
}

// Both halves in memory. Gives the box's verdict and, when it accepted, the client's proof.
struct Run {
  std::expected<BoxProof, PakeError> box;
  std::expected<ClientProof, PakeError> client;
};
Run exchange(const Parties& p, std::string_view code, std::vector<Bytes> box_codes,
             std::vector<std::string> box_scopes = {}, SessionId box_session = {}) {
  if (box_scopes.empty()) box_scopes = p.scopes;
  if (box_session == SessionId{}) box_session = p.session;
  auto pending = client_start(p.client_seed, cbor::as_bytes(code), p.client_pub, p.authority);
  const std::vector<Bytes> client_msgs = {b(pending.messages[0]), b(pending.messages[1])};
  auto box = box_start(p.box_seed, box_codes, p.client_pub, p.authority, client_msgs);
  EXPECT_TRUE(box);
  auto box_msgs = to_bytes(box->messages());
  auto proof = std::move(pending).confirm(p.session, p.scopes, box_msgs);
  if (!proof) return {std::unexpected(PakeError::Malformed), proof};
  auto verdict = std::move(*box).verify(box_session, box_scopes, to_bytes(proof->confirmations));
  return {verdict, proof};
}

TEST(PairingTest, BothSlotsAgreeAndTheBoxProvesTheGrant) {
  Parties p;
  const Bytes grant = {0xd2, 0x84, 1, 2, 3};
  struct Case {
    const char* name;
    std::vector<Bytes> box_codes;
    size_t slot;
  };
  const Case kCases[] = {
      {"code in slot 0 of two", {b("482913"), b("000111")}, 0},
      {"code in slot 1 of two", {b("000111"), b("482913")}, 1},
      {"one slot", {b("482913")}, 0},
      {"two equal codes", {b("482913"), b("482913")}, 0},
  };
  for (const auto& c : kCases) {
    auto run = exchange(p, "482913", c.box_codes);
    ASSERT_TRUE(run.box) << c.name;
    EXPECT_EQ(run.box->slot, c.slot) << c.name;
    ASSERT_TRUE(run.client) << c.name;
    EXPECT_EQ(run.client->confirmations.size(), c.box_codes.size());
    const Key32 tag = run.box->grant_tag(grant);
    EXPECT_TRUE(run.client->verify_box(c.slot, grant, tag)) << c.name;
    EXPECT_EQ(run.client->slots[c.slot].key, run.box->keys.key);
    EXPECT_EQ(run.client->slots[c.slot].transcript, run.box->keys.transcript);
    // Other grant bytes, another slot, one changed byte, 31 bytes.
    EXPECT_EQ(run.client->verify_box(c.slot, Bytes{0xd2, 0x84, 1, 2, 4}, tag).error(), PakeError::ConfirmationFailed);
    EXPECT_FALSE(run.client->verify_box(c.slot + 2, grant, tag));
    Key32 bad = tag;
    bad[7] ^= 1;
    EXPECT_FALSE(run.client->verify_box(c.slot, grant, bad));
    EXPECT_FALSE(run.client->verify_box(c.slot, grant, std::span(tag).first(31)));
  }
}

TEST(PairingTest, MismatchesFailAtTheBox) {
  Parties p;
  struct Case {
    const char* name;
    std::string code;
    std::vector<std::string> box_scopes;
    SessionId box_session;
  };
  SessionId other_session{};
  other_session.fill(0x5f);
  const Case kCases[] = {
      {"wrong code", "482914", {}, {}},
      {"scope words in another order", "482913", {"screen-to-tv", "camera"}, {}},
      {"another session id", "482913", {}, other_session},
  };
  for (const auto& c : kCases) {
    auto run = exchange(p, c.code, {b("482913")}, c.box_scopes, c.box_session);
    ASSERT_TRUE(run.client) << c.name;  // SPAKE2 itself finishes; the keys differ
    ASSERT_FALSE(run.box) << c.name;
    EXPECT_EQ(run.box.error(), PakeError::ConfirmationFailed) << c.name;
    EXPECT_EQ(describe(run.box.error()), "PAKE confirmation failed");
  }
}

TEST(PairingTest, MalformedBoxMessages) {
  Parties p;
  auto fresh = [&] { return client_start(p.client_seed, cbor::as_bytes("1234"), p.client_pub, p.authority); };
  auto box = box_start(p.box_seed, std::vector<Bytes>{b("1234")}, p.client_pub, p.authority,
                       std::vector<Bytes>{b(fresh().messages[0]), b(fresh().messages[1])});
  ASSERT_TRUE(box);
  const Bytes good = b(box->messages()[0]);
  Bytes side_a = good;
  side_a[0] = 0x41;
  Bytes not_in_group = good;
  std::fill(not_in_group.begin() + 1, not_in_group.end(), 0xff);
  Bytes neutral(33, 0);
  neutral[0] = 0x42;
  neutral[1] = 1;
  const std::vector<std::pair<const char*, std::vector<Bytes>>> kCases = {
      {"no message", {}},
      {"three messages", {good, good, good}},
      {"side byte A", {side_a}},
      {"32 bytes", {Bytes(good.begin(), good.end() - 1)}},
      {"34 bytes", {[&] {
         Bytes l = good;
         l.push_back(0);
         return l;
       }()}},
      {"not a point of the group", {not_in_group}},
      {"neutral element", {neutral}},
  };
  for (const auto& [name, msgs] : kCases) {
    auto r = fresh().confirm(p.session, p.scopes, msgs);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), PakeError::Malformed) << name;
    EXPECT_EQ(describe(r.error()), "malformed PAKE message");
  }
  // Our own message reflected back.
  auto pending = fresh();
  Bytes reflected = b(pending.messages[0]);
  reflected[0] = 0x42;
  EXPECT_EQ(std::move(pending).confirm(p.session, p.scopes, std::vector<Bytes>{reflected}).error(),
            PakeError::Malformed);
  // One box message: one confirmation, and slot 1 names nothing.
  auto one = fresh().confirm(p.session, p.scopes, std::vector<Bytes>{good});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->confirmations.size(), 1u);
  EXPECT_EQ(one->verify_box(1, Bytes{1}, Key32{}).error(), PakeError::ConfirmationFailed);
}

TEST(PairingTest, BoxStartAndVerifyRules) {
  Parties p;
  auto pending = client_start(p.client_seed, cbor::as_bytes("1234"), p.client_pub, p.authority);
  const Bytes m0 = b(pending.messages[0]);
  const Bytes m1 = b(pending.messages[1]);
  Bytes m_b = m0;
  m_b[0] = 0x42;
  const std::vector<Bytes> one_code = {b("1234")};
  EXPECT_EQ(box_start(p.box_seed, std::vector<Bytes>{}, p.client_pub, p.authority, std::vector<Bytes>{m0, m1}).error(),
            PakeError::Malformed);
  EXPECT_FALSE(box_start(p.box_seed, std::vector<Bytes>{b("1"), b("2"), b("3")}, p.client_pub, p.authority,
                         std::vector<Bytes>{m0, m1}));
  EXPECT_FALSE(box_start(p.box_seed, one_code, p.client_pub, p.authority, std::vector<Bytes>{m0}));
  EXPECT_FALSE(box_start(p.box_seed, one_code, p.client_pub, p.authority, std::vector<Bytes>{m0, m_b}));
  EXPECT_FALSE(box_start(p.box_seed, one_code, p.client_pub, p.authority,
                         std::vector<Bytes>{m0, Bytes(m1.begin(), m1.end() - 1)}));

  // A slot whose finish fails does not keep the other from being accepted.
  Bytes broken = m0;
  std::fill(broken.begin() + 1, broken.end(), 0xff);
  auto box = box_start(p.box_seed, std::vector<Bytes>{b("1234"), b("1234")}, p.client_pub, p.authority,
                       std::vector<Bytes>{broken, m1});
  ASSERT_TRUE(box);
  auto proof = std::move(pending).confirm(p.session, p.scopes, to_bytes(box->messages()));
  ASSERT_TRUE(proof);
  auto verdict = std::move(*box).verify(p.session, p.scopes, to_bytes(proof->confirmations));
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->slot, 1u);

  // The number of confirmations must match the slots.
  auto again = client_start(p.client_seed, cbor::as_bytes("1234"), p.client_pub, p.authority);
  auto box2 = box_start(p.box_seed, one_code, p.client_pub, p.authority,
                        std::vector<Bytes>{b(again.messages[0]), b(again.messages[1])});
  EXPECT_EQ(std::move(*box2).verify(p.session, p.scopes, std::vector<Bytes>{}).error(), PakeError::ConfirmationFailed);
}

TEST(SeededStreamTest, Blocks) {
  Key32 seed{};
  seed.fill(0x33);
  auto block = [&](uint8_t slot, uint64_t counter) {
    uint8_t tail[9] = {slot};
    for (int i = 0; i < 8; ++i) tail[1 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    return detail::sha256({cbor::as_bytes(kSeedLabel), seed, {tail, 9}});
  };
  SeededStream s(seed, 0);
  std::array<uint8_t, 40> first{};
  s.fill(first);
  const auto b0 = block(0, 0);
  const auto b1 = block(0, 1);
  EXPECT_TRUE(std::equal(b0.begin(), b0.end(), first.begin()));
  EXPECT_TRUE(std::equal(first.begin() + 32, first.end(), b1.begin()));
  std::array<uint8_t, 24> rest{};
  s.fill(rest);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), b1.begin() + 8));
  SeededStream other(seed, 1);
  std::array<uint8_t, 32> o{};
  other.fill(o);
  EXPECT_EQ(o, block(1, 0));
  EXPECT_NE(o, b0);
  SeededStream n(seed, 0);
  const uint32_t u = n.next_u32();
  EXPECT_EQ(u, static_cast<uint32_t>(b0[0] | b0[1] << 8 | b0[2] << 16 | static_cast<uint32_t>(b0[3]) << 24));
  // The same inputs give the same messages; the slots differ.
  Parties p;
  auto a = client_start(p.client_seed, cbor::as_bytes("9"), p.client_pub, p.authority);
  auto c = client_start(p.client_seed, cbor::as_bytes("9"), p.client_pub, p.authority);
  EXPECT_EQ(a.messages, c.messages);
  EXPECT_NE(a.messages[0], a.messages[1]);
}

// HKDF-SHA256 with an empty salt.
Bytes hkdf(ByteView ikm, std::string_view info, size_t n) {
  const auto prk = detail::hmac_sha256(Key32{}, {ikm});
  Bytes out;
  Bytes t;
  for (uint8_t i = 1; out.size() < n; ++i) {
    const auto d = detail::hmac_sha256(prk, {t, cbor::as_bytes(info), {&i, 1}});
    t.assign(d.begin(), d.end());
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(n);
  return out;
}

// python-spake2's arbitrary_element: hash the seed to y, walk y up to the first point with an
// even x, multiply by the cofactor.
Key32 arbitrary_element(std::string_view seed) {
  const Bytes h = hkdf(cbor::as_bytes(seed), "SPAKE2 arbitrary element", 48);
  BIGNUM* y = BN_bin2bn(h.data(), static_cast<int>(h.size()), nullptr);
  BIGNUM* q = BN_new();
  BN_set_bit(q, 255);
  BN_sub_word(q, 19);
  BN_CTX* ctx = BN_CTX_new();
  BN_nnmod(y, y, q, ctx);
  Key32 found{};
  for (int plus = 0; plus < 1000; ++plus) {
    Key32 enc{};
    BN_bn2lebinpad(y, enc.data(), 32);
    BN_add_word(y, 1);
    if (BN_cmp(y, q) >= 0) BN_sub(y, y, q);
    if (!detail::ed25519_decodes(enc)) continue;
    if (detail::ed25519_is_weak(enc)) continue;
    Key32 p8 = enc;
    for (int i = 0; i < 3; ++i) p8 = *detail::ed25519_add(p8, p8);
    found = p8;
    break;
  }
  BN_free(y);
  BN_free(q);
  BN_CTX_free(ctx);
  return found;
}

TEST(Spake2Test, ConstantsAreRecomputed) {
  EXPECT_EQ(hex(arbitrary_element("M")), hex(spake2::kM));
  EXPECT_EQ(hex(arbitrary_element("N")), hex(spake2::kN));
}

}  // namespace
}  // namespace talpontiq::core::pake
