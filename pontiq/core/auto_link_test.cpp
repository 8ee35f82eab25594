#include "pontiq/core/auto_link.h"

#include <gtest/gtest.h>

namespace pontiq::core {
namespace {

using V = std::vector<Appearance>;

TEST(AutoLinkLedger, AppearancesAndTokens) {
  AutoLinkLedger l;
  EXPECT_EQ(l.sync({"b", "a"}), (V{{"a", 1}, {"b", 2}}));
  EXPECT_TRUE(l.record("a", 1, true));
  EXPECT_EQ(l.sync({"a", "b", "c"}), (V{{"c", 3}}));
  EXPECT_TRUE(l.answer("a"));  // stayed visible: token and answer kept
  EXPECT_EQ(l.sync({"c"}), V{});
  EXPECT_FALSE(l.token("a").has_value());
  EXPECT_FALSE(l.answer("a"));
  EXPECT_EQ(l.sync({"a", "c"}), (V{{"a", 4}}));
  EXPECT_FALSE(l.answer("a"));  // a new appearance is read again

  l.reset();
  EXPECT_FALSE(l.token("c").has_value());
  EXPECT_EQ(l.sync({"a"}), (V{{"a", 5}}));
  EXPECT_FALSE(l.record("a", 4, true));  // an answer of the appearance before the reset
}

TEST(AutoLinkLedger, RecordOnlyForTheCurrentAppearance) {
  AutoLinkLedger l;
  l.sync({"a"});
  EXPECT_TRUE(l.record("a", 1, true));
  EXPECT_TRUE(l.answer("a"));
  EXPECT_TRUE(l.record("a", 1, false));
  EXPECT_FALSE(l.answer("a"));
  EXPECT_FALSE(l.record("a", 0, true));
  EXPECT_FALSE(l.answer("a"));
  EXPECT_FALSE(l.record("never", 1, true));
  EXPECT_FALSE(l.answer("never"));
  EXPECT_FALSE(l.token("never").has_value());
  EXPECT_TRUE(l.isCurrent("a", 1));
  EXPECT_FALSE(l.isCurrent("a", 2));
}

TEST(ReadAutoLinkAnswer, StepsAndStaleTokens) {
  AutoLinkLedger l;
  l.sync({"a"});
  int resolves = 0;
  int fetches = 0;
  const auto resolveTo = [&](std::optional<int> target) {
    return [&resolves, target] {
      ++resolves;
      return target;
    };
  };
  const auto fetchGives = [&](bool answer) {
    return [&fetches, answer](int target) {
      ++fetches;
      EXPECT_EQ(target, 8443);
      return answer;
    };
  };

  EXPECT_EQ(readAutoLinkAnswer(l, "a", 2, resolveTo(8443), fetchGives(true)), std::nullopt);
  EXPECT_EQ(resolves, 0);
  EXPECT_EQ(readAutoLinkAnswer(l, "a", 1, resolveTo(std::nullopt), fetchGives(true)), false);
  EXPECT_EQ(fetches, 0);
  EXPECT_EQ(readAutoLinkAnswer(l, "a", 1, resolveTo(8443), fetchGives(true)), true);
  EXPECT_EQ(readAutoLinkAnswer(l, "a", 1, resolveTo(8443), fetchGives(false)), false);
  EXPECT_EQ(fetches, 2);

  // The box goes and comes back while it is being resolved.
  const auto reappearing = [&]() -> std::optional<int> {
    l.sync({});
    l.sync({"a"});
    return 8443;
  };
  EXPECT_EQ(readAutoLinkAnswer(l, "a", 1, reappearing, fetchGives(true)), std::nullopt);
  EXPECT_EQ(fetches, 2);
  EXPECT_EQ(l.token("a"), 2u);
}

}  // namespace
}  // namespace pontiq::core
