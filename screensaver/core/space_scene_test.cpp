#include "screensaver/core/space_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tal::screensaver {
namespace {

SpaceScene::Random sequence(std::vector<double> values) {
  auto index = std::make_shared<size_t>(0);
  return [values = std::move(values), index] { return values.at((*index)++); };
}

TEST(Mulberry32, MatchesThePublishedSequence) {
  Mulberry32 g(0);
  EXPECT_DOUBLE_EQ(g.next(), 0.26642920868471265);
  EXPECT_EQ(g.state, 0x6D2B79F5u);
  EXPECT_DOUBLE_EQ(g.next(), 0.0003297457005828619);
  EXPECT_DOUBLE_EQ(g.next(), 0.2232720274478197);

  Mulberry32 a(0xFFFFFFFFu), b(0xFFFFFFFFu);  // the first step wraps past 2^32
  for (int i = 0; i < 100; ++i) {
    const double v = a.next();
    EXPECT_EQ(v, b.next());
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 1);
  }
  EXPECT_EQ(Mulberry32(0xFFFFFFFFu).state + 0x6D2B79F5u, 0x6D2B79F4u);
}

TEST(SpaceScene, StarFieldIsFixedAndInsideEachDepthsRange) {
  const SpaceScene::Point firsts[3][3] = {{{1835, 1042}, {933, 955}, {932, 917}},
                                          {{453, 743}, {463, 347}, {113, 249}},
                                          {{1351, 452}, {110, 440}, {424, 153}}};
  const int counts[] = {160, 70, 24};
  for (size_t d = 0; d < 3; ++d) {
    const auto& depth = SpaceScene::depths[d];
    const auto stars = SpaceScene::stars(depth);
    ASSERT_EQ(stars.size(), static_cast<size_t>(counts[d]));
    EXPECT_EQ(stars, SpaceScene::stars(depth));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(stars[i], firsts[d][i]) << "depth " << d << " star " << i;
    for (const auto& p : stars) {
      EXPECT_EQ(p.x, std::floor(p.x));
      EXPECT_EQ(p.y, std::floor(p.y));
      EXPECT_GE(p.x, 0);
      EXPECT_LE(p.x, 1919);
      EXPECT_GE(p.y, depth.size);
      EXPECT_LE(p.y, 1079);
    }
  }
  EXPECT_TRUE(SpaceScene::stars({0, 1, 1, 1, 7}).empty());
}

TEST(SpaceScene, PhaseIsTheShareOfTheCurrentPeriod) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double seconds, period, expected;
  };
  const Case cases[] = {
      {250, 240, 10.0 / 240}, {-10, 240, 230.0 / 240}, {480, 240, 0},  {inf, 240, 0}, {-inf, 240, 0},
      {nan, 240, 0},          {100, 0, 0},             {100, -5, 0},   {100, nan, 0}, {1.7e9 + 1.5, 9, 0.5 / 9},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(SpaceScene::phase(c.seconds, c.period), c.expected, 1e-6) << c.seconds << " / " << c.period;
  }
  // A remainder just below zero must not round up to a whole period.
  EXPECT_LT(SpaceScene::phase(-1e-20, 240), 1);
}

TEST(SpaceScene, RandomDrawsAreClampedToTheUnitRange) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double draw, delay;
  };
  for (const Case& c : {Case{1.5, 16}, Case{1, 16}, Case{0.5, 11.5}, Case{-0.2, 7}, Case{inf, 7}, Case{-inf, 7},
                        Case{nan, 7}}) {
    EXPECT_DOUBLE_EQ(SpaceScene::meteorDelay([&] { return c.draw; }), c.delay) << c.draw;
  }
  struct Start {
    double u1, u2, x, y;
  };
  // u1 places x, u2 places y.
  for (const Start& c : {Start{nan, -1, 768, 54}, Start{1, 2, 1824, 432}, Start{1, 0, 1824, 54}}) {
    const auto p = SpaceScene::meteorStart(sequence({c.u1, c.u2}));
    EXPECT_NEAR(p.x, c.x, 1e-9);
    EXPECT_NEAR(p.y, c.y, 1e-9);
  }
}

TEST(SpaceScene, MirlPassDrawsDurationHeightAndRestInOrder) {
  const auto pass = SpaceScene::nextMirlPass(sequence({0, 0.5, 1}));
  EXPECT_DOUBLE_EQ(pass.durationSeconds, 55);
  EXPECT_DOUBLE_EQ(pass.heightShare, 0.47);
  EXPECT_DOUBLE_EQ(pass.restSeconds, 30);
  const auto last = SpaceScene::nextMirlPass(sequence({1, 1, 0}));
  EXPECT_DOUBLE_EQ(last.durationSeconds, 80);
  EXPECT_DOUBLE_EQ(last.heightShare, 0.72);
  EXPECT_DOUBLE_EQ(last.restSeconds, 8);
}

}  // namespace
}  // namespace tal::screensaver
