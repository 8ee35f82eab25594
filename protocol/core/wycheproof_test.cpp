// Our signature checks over Project Wycheproof's vectors. Every invalid vector is refused; a
// valid one is accepted unless one of our own rules refuses it, and those rules are named here.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "protocol/core/cose.h"
#include "protocol/core/detail/p256.h"
#include "protocol/core/testing/test_util.h"

namespace talpontiq::core::cose {
namespace {

using testing::unhex;

nlohmann::json load(const char* name) {
  std::ifstream in(std::string(TAL_SHARED_DIR) + "/vectors/wycheproof/" + name);
  if (!in) return {};
  return nlohmann::json::parse(in);
}

TEST(WycheproofTest, Es256P1363) {
  const auto doc = load("ecdsa_secp256r1_sha256_p1363_test.json");
  if (doc.is_null()) GTEST_SKIP() << "vectors missing";
  int valid = 0, invalid = 0, high_s = 0;
  for (const auto& group : doc["testGroups"]) {
    const auto pub = unhex(group["publicKey"]["uncompressed"].get<std::string>());
    for (const auto& t : group["tests"]) {
      const auto msg = unhex(t["msg"].get<std::string>());
      const auto sig = unhex(t["sig"].get<std::string>());
      const std::string result = t["result"];
      const bool ours = verify_es256_message(msg, pub, sig);
      const int id = t["tcId"];
      if (result == "invalid") {
        EXPECT_FALSE(ours) << "tcId " << id;
        ++invalid;
        continue;
      }
      // Rule: only low-S signatures are accepted (s <= n/2); a valid high-S one is refused.
      const bool is_high_s = sig.size() == 64 && !detail::p256_is_low_s(std::span<const uint8_t, 64>(sig.data(), 64));
      if (is_high_s) {
        EXPECT_FALSE(ours) << "tcId " << id;
        // Its low-S twin is the same signature, and is accepted.
        const auto twin = low_s(std::span<const uint8_t, 64>(sig.data(), 64));
        EXPECT_TRUE(verify_es256_message(msg, pub, twin)) << "tcId " << id;
        ++high_s;
      } else {
        EXPECT_TRUE(ours) << "tcId " << id;
        ++valid;
      }
    }
  }
  EXPECT_GT(valid, 50);
  EXPECT_GT(invalid, 50);
  EXPECT_GT(high_s, 0);
}

TEST(WycheproofTest, Ed25519) {
  const auto doc = load("ed25519_test.json");
  if (doc.is_null()) GTEST_SKIP() << "vectors missing";
  int valid = 0, invalid = 0;
  for (const auto& group : doc["testGroups"]) {
    const auto pk = unhex(group["publicKey"]["pk"].get<std::string>());
    ASSERT_EQ(pk.size(), 32u);
    const std::span<const uint8_t, 32> key(pk.data(), 32);
    for (const auto& t : group["tests"]) {
      const auto msg = unhex(t["msg"].get<std::string>());
      const auto sig = unhex(t["sig"].get<std::string>());
      const bool ours = verify_ed25519_message(msg, key, sig);
      if (t["result"] == "invalid") {
        EXPECT_FALSE(ours) << "tcId " << t["tcId"];
        ++invalid;
      } else {
        EXPECT_TRUE(ours) << "tcId " << t["tcId"];
        ++valid;
      }
    }
  }
  EXPECT_GT(valid, 50);
  EXPECT_GT(invalid, 50);
}

}  // namespace
}  // namespace talpontiq::core::cose
