#include "base/base64.h"

#include <gtest/gtest.h>

namespace tal::base {
namespace {

std::vector<uint8_t> bytesOf(std::string_view s) {
  return {s.begin(), s.end()};
}

TEST(Base64, KnownTextsBothWays) {
  // RFC 4648's test vectors.
  const std::pair<std::string_view, std::string_view> kCases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : kCases) {
    EXPECT_EQ(encodeBase64(bytesOf(plain)), coded);
    EXPECT_EQ(decodeBase64(coded), bytesOf(plain)) << coded;
  }
  const std::vector<uint8_t> high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(encodeBase64(high), "+/+/");
}

TEST(Base64, RefusesWhatIsNotStrictBase64) {
  for (std::string_view bad : {"Zg", "Zg=", "Zm9v\n", "Zm 9v", "Zg===", "Z===", "=Zm9", "Zm=v", "Zm9v-_8=", "Zm9*"}) {
    EXPECT_FALSE(decodeBase64(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace tal::base
