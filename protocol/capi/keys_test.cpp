#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "protocol/capi/handles.h"
#include "protocol/capi/include/tlpq.h"

namespace talpontiq::ffi {
namespace {

using core::messages::Scope;

TEST(CInterface, StatusTexts) {
  const char* const texts[] = {"ok",
                               "invalid argument",
                               "buffer too small",
                               "internal error",
                               "the room box could not be reached",
                               "the room box said no",
                               "the room box answered outside the protocol",
                               "the key is unusable",
                               "the room box is not the one expected"};
  for (uint32_t s = 0; s < 9; ++s) EXPECT_STREQ(tlpq_status_message(s), texts[s]);
  EXPECT_STREQ(tlpq_status_message(9), "unknown status");
  EXPECT_STREQ(tlpq_status_message(UINT32_MAX), "unknown status");
  EXPECT_EQ(tlpq_abi_version(), 1u);
}

TEST(CInterface, ScopeBits) {
  for (uint32_t refused : {0u, 16u, 4u, 12u, 20u}) EXPECT_FALSE(scopes_of(refused)) << refused;
  EXPECT_EQ(scopes_of(6), (std::vector<Scope>{Scope::Mic, Scope::Speaker}));
  EXPECT_EQ(scopes_of(15), (std::vector<Scope>{Scope::Camera, Scope::Mic, Scope::Speaker, Scope::ScreenToTv}));
  EXPECT_EQ(scopes_of(9), (std::vector<Scope>{Scope::Camera, Scope::ScreenToTv}));
  EXPECT_EQ(scopes_of(1), (std::vector<Scope>{Scope::Camera}));
}

TEST(CInterface, SendErrorStatuses) {
  using client::session::SendError;
  EXPECT_EQ(status_of(SendError::not_live()), TLPQ_BOX_UNREACHABLE);
  EXPECT_EQ(status_of(SendError::ended()), TLPQ_BOX_UNREACHABLE);
  EXPECT_EQ(status_of(SendError::scope_not_granted(Scope::Speaker)), TLPQ_BOX_REFUSED);
  EXPECT_EQ(status_of(SendError::queue_full()), TLPQ_BUFFER_TOO_SMALL);
  EXPECT_EQ(status_of(SendError::invalid_media("no samples")), TLPQ_INVALID_ARGUMENT);
}

TEST(CInterface, GuardTurnsFaultsIntoInternalError) {
  EXPECT_EQ(guard([]() -> tlpq_status { throw std::runtime_error("boom"); }), TLPQ_INTERNAL_ERROR);
  EXPECT_EQ(guard([]() -> tlpq_status { throw 7; }), TLPQ_INTERNAL_ERROR);
  EXPECT_EQ(guard([]() -> tlpq_status { return TLPQ_BOX_REFUSED; }), TLPQ_BOX_REFUSED);
  bool ran = false;
  guard_void([&] {
    ran = true;
    throw std::logic_error("x");
  });
  EXPECT_TRUE(ran);
}

TEST(CInterfaceDeathTest, FailedAllocationEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(guard([]() -> tlpq_status { throw std::bad_alloc(); }), "memory allocation failed");
}

// Key handles.

struct KeyFree {
  void operator()(tlpq_key* k) const { tlpq_key_free(k); }
};
using KeyPtr = std::unique_ptr<tlpq_key, KeyFree>;

KeyPtr generated() {
  tlpq_key* k = nullptr;
  EXPECT_EQ(tlpq_key_generate(&k), TLPQ_OK);
  return KeyPtr(k);
}

TEST(CInterface, GeneratedKeyExportsAStableSecret) {
  auto key = generated();
  ASSERT_TRUE(key);
  std::array<uint8_t, 32> s1{}, s2{};
  ASSERT_EQ(tlpq_key_export_secret(key.get(), s1.data(), s1.size()), TLPQ_OK);
  ASSERT_EQ(tlpq_key_export_secret(key.get(), s2.data(), 100 > s2.size() ? s2.size() : 100), TLPQ_OK);
  EXPECT_EQ(s1, s2);
  EXPECT_NE(s1, (std::array<uint8_t, 32>{}));

  tlpq_key* again = nullptr;
  ASSERT_EQ(tlpq_key_from_secret(s1.data(), 32, &again), TLPQ_OK);
  KeyPtr again_ptr(again);
  std::array<uint8_t, 65> p1{}, p2{};
  ASSERT_EQ(tlpq_key_public_key(key.get(), p1.data(), p1.size()), TLPQ_OK);
  ASSERT_EQ(tlpq_key_public_key(again, p2.data(), p2.size()), TLPQ_OK);
  EXPECT_EQ(p1, p2);
  EXPECT_EQ(p1[0], 0x04);
}

std::string hex(std::span<const uint8_t> b) {
  std::string s;
  char two[3];
  for (uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02x", v);
    s += two;
  }
  return s;
}

TEST(CInterface, GeneratedKeyVerifiesWithPythonCryptography) {
  auto key = generated();
  ASSERT_TRUE(key);
  std::array<uint8_t, 65> pub{};
  ASSERT_EQ(tlpq_key_public_key(key.get(), pub.data(), pub.size()), TLPQ_OK);
  // A session signs with its own share of the key.
  const client::ClientKey share = key->key;
  const std::string msg = "talpontiq hello";
  auto sig = share.sign(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  ASSERT_TRUE(sig);
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives.asymmetric import ec, utils\n"
      "from cryptography.hazmat.primitives import hashes\n"
      "pub, sig, msg = bytes.fromhex(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3].encode()\n"
      "k = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pub)\n"
      "der = utils.encode_dss_signature(int.from_bytes(sig[:32], 'big'), int.from_bytes(sig[32:], 'big'))\n"
      "k.verify(der, msg, ec.ECDSA(hashes.SHA256()))\n"
      "print('verified')\n";
  const std::string path = std::string(TAL_BINARY_DIR) + "/capi_verify_" + std::to_string(::getpid()) + ".py";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(script.c_str(), f);
  std::fclose(f);
  const std::string cmd = "/usr/bin/python3 " + path + " " + hex(pub) + " " + hex(*sig) + " '" + msg + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[256] = {};
  std::string out;
  while (std::fgets(line, sizeof line, p)) out += line;
  const int rc = ::pclose(p);
  std::remove(path.c_str());
  if (out.find("No module named 'cryptography'") != std::string::npos) GTEST_SKIP() << "python3-cryptography missing";
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "verified\n");
}

TEST(CInterface, PublicKeyCapacityChecks) {
  auto key = generated();
  ASSERT_TRUE(key);
  std::array<uint8_t, 70> buf{};
  EXPECT_EQ(tlpq_key_public_key(key.get(), buf.data(), 64), TLPQ_BUFFER_TOO_SMALL);
  EXPECT_EQ(buf, (std::array<uint8_t, 70>{}));
  buf.fill(0xee);
  EXPECT_EQ(tlpq_key_public_key(key.get(), buf.data(), 65), TLPQ_OK);
  EXPECT_EQ(buf[0], 0x04);
  EXPECT_EQ(buf[65], 0xee);  // exactly 65 bytes
  EXPECT_EQ(tlpq_key_public_key(key.get(), nullptr, 65), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_key_public_key(key.get(), buf.data(), SIZE_MAX), TLPQ_INVALID_ARGUMENT);
  // Capacity 0 is too small before the overlap is looked at; any other capacity over the block is refused.
  auto* inside = reinterpret_cast<uint8_t*>(key.get()) + 8;
  EXPECT_EQ(tlpq_key_public_key(key.get(), inside, 0), TLPQ_BUFFER_TOO_SMALL);
  EXPECT_EQ(tlpq_key_public_key(key.get(), inside, 65), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_key_export_secret(key.get(), inside, 0), TLPQ_BUFFER_TOO_SMALL);
  EXPECT_EQ(tlpq_key_export_secret(key.get(), inside, 32), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_key_export_secret(key.get(), buf.data(), 31), TLPQ_BUFFER_TOO_SMALL);
}

TEST(CInterface, FromSecretChecksInOrder) {
  alignas(8) uint8_t block[48] = {};
  for (int i = 0; i < 32; ++i) block[i] = static_cast<uint8_t>(i + 1);
  tlpq_key* out = reinterpret_cast<tlpq_key*>(0x1);  // a marker that must become NULL

  EXPECT_EQ(tlpq_key_from_secret(nullptr, 32, &out), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_key_from_secret(block, 31, &out), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_key_from_secret(block, 32, nullptr), TLPQ_INVALID_ARGUMENT);
  // The slot's 8 bytes inside the secret.
  EXPECT_EQ(tlpq_key_from_secret(block, 32, reinterpret_cast<tlpq_key**>(block + 24)), TLPQ_INVALID_ARGUMENT);
  alignas(8) uint8_t slot_bytes[16] = {};
  EXPECT_EQ(tlpq_key_from_secret(block, 32, reinterpret_cast<tlpq_key**>(slot_bytes + 1)), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(out, reinterpret_cast<tlpq_key*>(0x1));  // untouched so far

  const uint8_t zero[32] = {};
  const uint8_t order[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                             0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                             0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
  for (const uint8_t* bad : {zero, order}) {
    out = reinterpret_cast<tlpq_key*>(0x1);
    EXPECT_EQ(tlpq_key_from_secret(bad, 32, &out), TLPQ_KEY_UNUSABLE);
    EXPECT_EQ(out, nullptr);
  }
  ASSERT_EQ(tlpq_key_from_secret(block, 32, &out), TLPQ_OK);
  KeyPtr made(out);
  uint8_t back[32];
  ASSERT_EQ(tlpq_key_export_secret(out, back, 32), TLPQ_OK);
  EXPECT_EQ(std::memcmp(back, block, 32), 0);
}

struct SignCalls {
  int calls = 0;
  bool zeroed = true;
  std::string message;
  int32_t result = 0;
};

int32_t record_sign(void* ctx, const uint8_t* msg, size_t len, uint8_t* out) {
  auto* s = static_cast<SignCalls*>(ctx);
  ++s->calls;
  for (size_t i = 0; i < 64; ++i) s->zeroed = s->zeroed && out[i] == 0;
  s->message.assign(reinterpret_cast<const char*>(msg), len);
  out[0] = 0xab;
  out[63] = 0xcd;
  return s->result;
}

TEST(CInterface, ExternalKeyChecksInOrder) {
  alignas(8) uint8_t pk[72] = {};
  pk[0] = 0x04;
  tlpq_key* out = reinterpret_cast<tlpq_key*>(0x1);
  SignCalls ctx;

  EXPECT_EQ(tlpq_key_external(pk, 65, nullptr, &ctx, &out), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_key_external(nullptr, 65, record_sign, &ctx, &out), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_key_external(pk, 64, record_sign, &ctx, &out), TLPQ_INVALID_ARGUMENT);
  pk[0] = 0x02;
  EXPECT_EQ(tlpq_key_external(pk, 65, record_sign, &ctx, nullptr), TLPQ_KEY_UNUSABLE);
  pk[0] = 0x04;
  EXPECT_EQ(tlpq_key_external(pk, 65, record_sign, &ctx, nullptr), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(tlpq_key_external(pk, 65, record_sign, &ctx, reinterpret_cast<tlpq_key**>(pk + 64)), TLPQ_INVALID_ARGUMENT);
  EXPECT_EQ(out, reinterpret_cast<tlpq_key*>(0x1));

  // A NULL context is allowed.
  ASSERT_EQ(tlpq_key_external(pk, 65, record_sign, nullptr, &out), TLPQ_OK);
  tlpq_key_free(out);

  ASSERT_EQ(tlpq_key_external(pk, 65, record_sign, &ctx, &out), TLPQ_OK);
  ASSERT_NE(out, nullptr);
  uint8_t secret[32];
  EXPECT_EQ(tlpq_key_export_secret(out, nullptr, 32), TLPQ_KEY_UNUSABLE);
  EXPECT_EQ(tlpq_key_export_secret(out, secret, 32), TLPQ_KEY_UNUSABLE);
  uint8_t pub[65];
  ASSERT_EQ(tlpq_key_public_key(out, pub, 65), TLPQ_OK);
  EXPECT_EQ(std::memcmp(pub, pk, 65), 0);

  // A session's share keeps the signer after the handle is freed.
  const client::ClientKey share = out->key;
  tlpq_key_free(out);
  const uint8_t msg[] = {'h', 'i'};
  auto sig = share.sign(msg);
  ASSERT_TRUE(sig);
  EXPECT_EQ(ctx.calls, 1);
  EXPECT_TRUE(ctx.zeroed);
  EXPECT_EQ(ctx.message, "hi");
  EXPECT_EQ((*sig)[0], 0xab);
  EXPECT_EQ((*sig)[63], 0xcd);

  ctx.result = 1;
  EXPECT_FALSE(share.sign(msg));
  EXPECT_EQ(ctx.calls, 2);
}

TEST(CInterface, ForeignAndMisalignedHandlesAreRefused) {
  auto key = generated();
  ASSERT_TRUE(key);
  alignas(8) uint64_t foreign[16] = {0x544C505153450001ull};  // a session's magic, not a key's
  alignas(8) uint8_t raw[sizeof(tlpq_key) + 8] = {};
  std::memcpy(raw + 1, key.get(), 8);  // the right magic at an odd address
  const tlpq_key* bad[] = {nullptr, reinterpret_cast<const tlpq_key*>(foreign),
                           reinterpret_cast<const tlpq_key*>(raw + 1)};
  uint8_t buf[65];
  for (const tlpq_key* k : bad) {
    EXPECT_EQ(tlpq_key_public_key(k, buf, 65), TLPQ_INVALID_ARGUMENT);
    EXPECT_EQ(tlpq_key_export_secret(k, buf, 32), TLPQ_INVALID_ARGUMENT);
    tlpq_key_free(const_cast<tlpq_key*>(k));  // ignored
  }
  EXPECT_EQ(foreign[0], 0x544C505153450001ull);
  EXPECT_EQ(tlpq_key_generate(nullptr), TLPQ_INVALID_ARGUMENT);
  alignas(8) uint8_t slot[16];
  EXPECT_EQ(tlpq_key_generate(reinterpret_cast<tlpq_key**>(slot + 4)), TLPQ_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace talpontiq::ffi
