#include "protocol/core/replay.h"

#include <gtest/gtest.h>

namespace talpontiq::core::replay {
namespace {

using error::ErrorCode;

keys::Fingerprint fp(uint8_t b) {
  std::array<uint8_t, 32> a{};
  a.fill(b);
  return keys::Fingerprint(a);
}

Nonce nonce(uint8_t b) {
  Nonce n{};
  n.fill(b);
  return n;
}

NewEntry entry(uint8_t client, uint8_t n, uint64_t expires, std::string hold = "h", uint64_t epoch = 1) {
  return NewEntry{std::move(hold), fp(client), nonce(n), epoch, expires};
}

TEST(ReplayCacheTest, Replays) {
  ReplayCache c(16);
  EXPECT_TRUE(c.check_and_insert(entry(1, 1, 100), 50));
  // The same nonce from the same key, even for another hold.
  auto again = c.check_and_insert(entry(1, 1, 100, "other"), 50);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), (Error{ErrorCode::ClientSig, std::nullopt}));
  // The same nonce from another key.
  EXPECT_TRUE(c.check_and_insert(entry(2, 1, 100), 50));
  // Expiring exactly now still detects a replay; a second later it is purged.
  EXPECT_FALSE(c.check_and_insert(entry(1, 1, 100), 100));
  EXPECT_TRUE(c.check_and_insert(entry(1, 1, 200), 101));
  EXPECT_TRUE(c.consistent());
}

TEST(ReplayCacheTest, PerClientLimit) {
  ReplayCache c(16);
  for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(c.check_and_insert(entry(1, i, 100 + i), 50));
  auto fifth = c.check_and_insert(entry(1, 9, 200), 50);
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error(), (Error{ErrorCode::RateLimited, 100 - 50 + 1}));
  EXPECT_FALSE(c.contains(fp(1), nonce(9)));
  // At the earliest expiry the entry still counts; one second later it is purged.
  EXPECT_EQ(c.check_and_insert(entry(1, 9, 200), 100).error(), (Error{ErrorCode::RateLimited, 1}));
  EXPECT_TRUE(c.check_and_insert(entry(1, 9, 200), 101));
  EXPECT_EQ(c.count_for(fp(1)), 4u);
  EXPECT_TRUE(c.consistent());
}

TEST(ReplayCacheTest, Capacity) {
  ReplayCache zero(0);
  EXPECT_EQ(zero.check_and_insert(entry(1, 1, 100), 50).error(), (Error{ErrorCode::Busy, 1}));

  ReplayCache c(4);
  ASSERT_TRUE(c.check_and_insert(entry(1, 1, 90), 50));
  ASSERT_TRUE(c.check_and_insert(entry(1, 2, 80), 50));
  ASSERT_TRUE(c.check_and_insert(entry(1, 3, 95), 50));
  ASSERT_TRUE(c.check_and_insert(entry(2, 1, 99), 50));
  // A new client gets busy with the first expiry of the cache.
  EXPECT_EQ(c.check_and_insert(entry(3, 1, 200), 50).error(), (Error{ErrorCode::Busy, 80 - 50 + 1}));
  // The per-client limit comes first.
  EXPECT_EQ(c.check_and_insert(entry(1, 4, 70), 60).error().code, ErrorCode::Busy);  // client 1 holds 3
  ReplayCache d(4);
  for (uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(d.check_and_insert(entry(1, i, 100), 50));
  EXPECT_EQ(d.check_and_insert(entry(1, 9, 100), 50).error().code, ErrorCode::RateLimited);
  // A retry-after never wraps.
  ReplayCache e(1);
  ASSERT_TRUE(e.check_and_insert(entry(1, 1, std::numeric_limits<uint64_t>::max()), 0));
  EXPECT_EQ(e.check_and_insert(entry(2, 1, 5), 0).error(),
            (Error{ErrorCode::Busy, std::numeric_limits<uint64_t>::max()}));
}

TEST(ReplayCacheTest, RemoveContainsPurge) {
  ReplayCache c(8);
  ASSERT_TRUE(c.check_and_insert(entry(1, 1, 10), 5));
  ASSERT_TRUE(c.check_and_insert(entry(1, 2, 20, "h2", 3), 5));
  c.remove(fp(9), nonce(9));  // absent: nothing happens
  EXPECT_EQ(c.size(), 2u);
  // contains ignores expiry until a purge.
  EXPECT_TRUE(c.contains(fp(1), nonce(1)));
  c.purge(11);
  EXPECT_FALSE(c.contains(fp(1), nonce(1)));
  EXPECT_EQ(c.count_for(fp(1)), 1u);
  c.remove(fp(1), nonce(2));
  EXPECT_EQ(c.count_for(fp(1)), 0u);
  EXPECT_EQ(c.size(), 0u);
  ASSERT_TRUE(c.check_and_insert(entry(1, 1, 30, "a", 1), 5));
  ASSERT_TRUE(c.check_and_insert(entry(2, 1, 30, "b", 2), 5));
  c.remove_if([](const Slot& s) { return s.epoch < 2; });
  EXPECT_FALSE(c.contains(fp(1), nonce(1)));
  EXPECT_TRUE(c.contains(fp(2), nonce(1)));
  EXPECT_TRUE(c.consistent());
}

}  // namespace
}  // namespace talpontiq::core::replay
