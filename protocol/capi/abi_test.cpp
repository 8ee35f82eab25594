#include "protocol/capi/abi.h"

#include <gtest/gtest.h>

namespace tal::abi {
namespace {

const void* at(uintptr_t a) {
  return reinterpret_cast<const void*>(a);
}

TEST(Abi, Overlaps) {
  constexpr uintptr_t kTop = UINTPTR_MAX;
  struct Case {
    const char* name;
    Region a, b;
    bool overlap;
  };
  const Case cases[] = {
      {"adjacent", {at(100), 10}, {at(110), 10}, false},
      {"one byte shared", {at(100), 11}, {at(110), 10}, true},
      {"inside", {at(100), 50}, {at(120), 1}, true},
      {"empty inside", {at(100), 50}, {at(120), 0}, false},
      {"both empty, same address", {at(100), 0}, {at(100), 0}, false},
      {"reaching past the top", {at(kTop - 4), 100}, {at(kTop - 1), 1}, true},
      {"at the top, below it", {at(kTop - 4), 100}, {at(kTop - 10), 6}, false},
      {"huge length from zero", {at(0), SIZE_MAX}, {at(kTop - 1), 1}, true},
      {"starting at the top: nothing left", {at(kTop - 4), 100}, {at(kTop), 5}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(overlaps(c.a, c.b), c.overlap);
    EXPECT_EQ(overlaps(c.b, c.a), c.overlap);
  }
}

TEST(Abi, AnyAliasedLooksAtEveryPair) {
  EXPECT_FALSE(any_aliased({}));
  EXPECT_FALSE(any_aliased({{at(0), 10}}));
  EXPECT_FALSE(any_aliased({{at(0), 10}, {at(10), 10}, {at(20), 10}}));
  EXPECT_TRUE(any_aliased({{at(0), 10}, {at(20), 10}, {at(29), 2}}));
  EXPECT_FALSE(any_aliased({{at(0), 10}, {at(5), 0}, {at(10), 1}}));
}

TEST(Abi, OutputTriple) {
  alignas(8) uint8_t buf[16];
  alignas(8) size_t len_words[2] = {99, 99};
  size_t* len = &len_words[0];
  auto* misaligned = reinterpret_cast<size_t*>(reinterpret_cast<uint8_t*>(&len_words[0]) + 1);

  EXPECT_FALSE(output(nullptr, 16, len));
  EXPECT_FALSE(output(buf, kMaxCapacity + 1, len));
  EXPECT_FALSE(output(buf, 16, nullptr));
  EXPECT_FALSE(output(buf, 16, misaligned));
  EXPECT_EQ(*len, 99u);  // nothing written on refusal

  auto ok = output(buf, 16, len);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data(), buf);
  EXPECT_EQ(ok->size(), 16u);
  EXPECT_EQ(*len, 0u);
  EXPECT_TRUE(output(buf, 0, len));
}

}  // namespace
}  // namespace tal::abi
