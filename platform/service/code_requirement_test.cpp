#include "platform/service/code_requirement.h"

#include <gtest/gtest.h>

namespace platform::service {
namespace {

const std::string kPrefix = "anchor apple generic and certificate leaf[subject.OU] = \"";

TEST(CodeRequirement, ReadsOnlyTheOneForm) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {kPrefix + "ABCDE12345\" and identifier \"com.talvane.desktop.room-audio\"", true},
      {kPrefix + "ABCDE12345\" and identifier \"" + std::string(128, 'a') + "\"", true},
      {kPrefix + "ABCDE12345\" and identifier \"" + std::string(129, 'a') + "\"", false},
      {kPrefix + "ABCDE12345\" and identifier \"\"", false},
      {kPrefix + "abcde12345\" and identifier \"x\"", false},   // lower-case team
      {kPrefix + "ABCDE1234\" and identifier \"x\"", false},    // nine characters
      {kPrefix + "ABCDE123456\" and identifier \"x\"", false},  // eleven
      {kPrefix + "ABCDE12345\" and identifier \"x\" or anchor apple", false},
      {kPrefix + "ABCDE12345\" and identifier \"a\"b\"", false},
      {kPrefix + "ABCDE12345\" and identifier \"a b\"", false},
      {"anchor apple", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseCodeRequirement(c.text).has_value(), c.accepted) << c.text;
  }
  const auto parsed = parseCodeRequirement(cases[0].text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (CodeRequirement{"ABCDE12345", "com.talvane.desktop.room-audio"}));
  EXPECT_EQ(formatCodeRequirement(*parsed), cases[0].text);
}

}  // namespace
}  // namespace platform::service
