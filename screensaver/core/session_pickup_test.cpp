#include "screensaver/core/session_pickup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tal::screensaver {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(InstanceRole, Decide) {
  struct Case {
    bool preview;
    double w, h;
    InstanceRole want;
  };
  const Case cases[] = {
      {false, 400, 1, InstanceRole::live},           {false, 399.99, 1000, InstanceRole::nativeOnly},
      {false, 1920, 0, InstanceRole::nativeOnly},    {true, 1920, 1080, InstanceRole::nativeOnly},
      {false, kInf, 1080, InstanceRole::nativeOnly}, {false, 1920, kNaN, InstanceRole::nativeOnly},
      {false, kNaN, 1080, InstanceRole::nativeOnly}, {false, 1920, -5, InstanceRole::nativeOnly},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InstanceRole::decide(c.preview, c.w, c.h), c.want) << c.preview << " " << c.w << "x" << c.h;
  }
}

TEST(RetryBackoff, CeilingAndJitter) {
  const std::pair<long, double> ceilings[] = {{0, 30},
                                              {1, 30},
                                              {2, 60},
                                              {5, 480},
                                              {6, 600},
                                              {7, 600},
                                              {64, 600},
                                              {-1, 30},
                                              {std::numeric_limits<long>::min(), 30},
                                              {std::numeric_limits<long>::max(), 600}};
  for (auto [n, want] : ceilings) EXPECT_EQ(RetryBackoff::ceiling(n), want) << n;

  const std::pair<double, double> draws[] = {{0.5, 60}, {2, 120}, {-1, 0}, {0, 0}, {kNaN, 120}, {kInf, 120}};
  for (auto [u, want] : draws) EXPECT_EQ(RetryBackoff::delay(3, [u] { return u; }), want) << u;
}

TEST(SessionPickup, ScheduleAndDecisions) {
  const std::pair<long, double> delays[] = {{-3, 2}, {0, 2}, {1, 3}, {5, 30}, {6, 60}, {1000, 60}};
  for (auto [i, want] : delays) EXPECT_EQ(SessionPickup::delay(i), want) << i;

  EXPECT_TRUE(SessionPickup::asksForSession(ConfigProblem::missingField("sessionToken")));
  EXPECT_TRUE(SessionPickup::asksForSession(ConfigProblem::missingField("teamId")));
  EXPECT_FALSE(SessionPickup::asksForSession(ConfigProblem::invalidField("sessionToken")));
  EXPECT_FALSE(SessionPickup::asksForSession(ConfigProblem::missingField("baseUrl")));
  EXPECT_FALSE(SessionPickup::asksForSession(ConfigProblem::missing()));

  const auto config = SaverConfig::decode(
      R"({"version":1,"baseUrl":"https://canvas.example.com","teamId":"t1","sessionToken":"dead"})");
  ASSERT_TRUE(config);
  EXPECT_FALSE(SessionPickup::freshConfig(config, std::string("dead")));
  EXPECT_EQ(SessionPickup::freshConfig(config, std::nullopt), *config);
  EXPECT_EQ(SessionPickup::freshConfig(config, std::string("older")), *config);
  EXPECT_FALSE(SessionPickup::freshConfig(std::unexpected(ConfigProblem::missing()), std::nullopt));
  EXPECT_EQ(SessionPickup::kNeedsSessionNotification, "com.talvane.desktop.screensaver.needs-session");
}

}  // namespace
}  // namespace tal::screensaver
