#include "base/uuid.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tal::base {
namespace {

TEST(RandomUUID, VersionFourTextAndFresh) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string u = randomUUID();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tal::base
