#include "base/testing/lossy_pipe.h"

#include <gtest/gtest.h>

namespace tal::base::testing {
namespace {

std::vector<uint8_t> packet(uint8_t n) {
  return {n};
}

TEST(LossyPipe, CleanLinkDeliversInOrderAfterTheDelay) {
  LossyPipe p({.delayNanos = 100});
  for (uint8_t i = 0; i < 5; ++i) p.send(1000 + i, packet(i));
  EXPECT_TRUE(p.receive(1099).empty());
  EXPECT_EQ(p.nextDelivery(), 1100);
  auto got = p.receive(2000);
  ASSERT_EQ(got.size(), 5u);
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(got[i][0], i);
}

TEST(LossyPipe, ImpairmentsAreSeededAndAccounted) {
  const LinkConditions c{
      .loss = 0.2, .duplicate = 0.1, .reorder = 0.2, .delayNanos = 10, .reorderNanos = 50, .seed = 7};
  LossyPipe a(c), b(c);
  for (int i = 0; i < 1000; ++i) {
    a.send(i, packet(static_cast<uint8_t>(i)));
    b.send(i, packet(static_cast<uint8_t>(i)));
  }
  auto ga = a.receive(1'000'000), gb = b.receive(1'000'000);
  EXPECT_EQ(ga, gb);  // same seed, same run
  EXPECT_GT(a.dropped(), 100u);
  EXPECT_LT(a.dropped(), 300u);
  bool reordered = false;
  for (size_t i = 1; i < ga.size(); ++i) reordered |= ga[i][0] < ga[i - 1][0];
  EXPECT_TRUE(reordered);
}

TEST(LossyPipe, CutDropsNewPacketsButNotThoseInFlight) {
  LossyPipe p({.delayNanos = 10});
  p.send(0, packet(1));
  p.setCut(true);
  p.send(1, packet(2));
  EXPECT_EQ(p.receive(100).size(), 1u);
  EXPECT_EQ(p.dropped(), 1u);
}

}  // namespace
}  // namespace tal::base::testing
