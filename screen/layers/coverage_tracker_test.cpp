#include "screen/layers/coverage_tracker.h"

#include <gtest/gtest.h>

namespace tal::screen {
namespace {

constexpr uint64_t kS = 1'000'000'000;
constexpr std::string_view kOutside = GapReason::pointerOutsideTarget;
constexpr std::string_view kOff = GapReason::targetNotOnScreen;

TEST(CoverageTracker, Gaps) {
  using Gap = CoverageTracker::Gap;
  struct Obs {
    uint64_t ns;
    std::optional<std::string_view> reason;
  };
  struct Case {
    const char* what;
    std::vector<Obs> observations;
    uint64_t finishNs;
    std::vector<Gap> gaps;
  };
  const uint64_t t = 100 * kS;
  const Case cases[] = {
      {"1.999 s is too short", {{t, kOutside}, {t + 1'999'000'000, std::nullopt}}, t + 10 * kS, {}},
      {"exactly 2 s", {{t, kOutside}, {t + 2 * kS, std::nullopt}}, t + 10 * kS, {{t, t + 2 * kS, "pointer-outside-target"}}},
      {"a repeated reason keeps its start",
       {{t, kOutside}, {t + kS, kOutside}, {t + 3 * kS, std::nullopt}},
       t + 10 * kS,
       {{t, t + 3 * kS, "pointer-outside-target"}}},
      {"a change of reason ends one gap and starts the next",
       {{t, kOutside}, {t + 2 * kS, kOff}, {t + 5 * kS, std::nullopt}},
       t + 10 * kS,
       {{t, t + 2 * kS, "pointer-outside-target"}, {t + 2 * kS, t + 5 * kS, "target-not-on-screen"}}},
      {"each part judged on its own length",
       {{t, kOutside}, {t + kS, kOff}, {t + 4 * kS, std::nullopt}},
       t + 10 * kS,
       {{t + kS, t + 4 * kS, "target-not-on-screen"}}},
      {"open at the end: closed at the finish", {{t, kOff}}, t + 2 * kS, {{t, t + 2 * kS, "target-not-on-screen"}}},
      {"open at the end, too short", {{t, kOff}}, t + kS, {}},
      {"finish not after the start drops the stretch", {{t, kOff}}, t, {}},
      {"finish before the start drops the stretch", {{t, kOff}}, t - 5 * kS, {}},
      {"covered throughout", {{t, std::nullopt}, {t + 5 * kS, std::nullopt}}, t + 10 * kS, {}},
  };
  for (const auto& c : cases) {
    CoverageTracker tracker;
    for (const auto& o : c.observations) tracker.observe(o.ns, o.reason);
    tracker.finish(c.finishNs);
    EXPECT_EQ(tracker.gaps(), c.gaps) << c.what;
    tracker.finish(c.finishNs + 100 * kS);
    EXPECT_EQ(tracker.gaps(), c.gaps) << c.what << ": nothing open after the finish";
  }

  // A button inside the target closes the stretch without opening one.
  CoverageTracker tracker;
  tracker.observe(t, kOutside);
  tracker.close(t + 3 * kS);
  tracker.observe(t + 4 * kS, std::nullopt);
  EXPECT_EQ(tracker.gaps(), (std::vector<Gap>{{t, t + 3 * kS, "pointer-outside-target"}}));
}

TEST(PerAppCoverage, GapsPerApplication) {
  using Gap = PerAppCoverage::Gap;
  std::map<int32_t, int> lookups;
  const auto lookup = [&](int32_t pid) -> std::optional<std::string> {
    ++lookups[pid];
    if (pid == 1) return "org.example.zeta";
    if (pid == 2) return "org.example.alpha";
    return std::nullopt;  // pid 3: gone, or without an identifier
  };
  const uint64_t t = 50 * kS;
  PerAppCoverage coverage;
  coverage.observe(t, {{1, false}, {2, false}, {3, false}}, lookup);
  coverage.observe(t + kS, {{1, false}, {2, true}, {3, false}}, lookup);
  coverage.observe(t + 3 * kS, {{1, true}}, lookup);  // 3 is missing: its stretch stays open
  coverage.observe(t + 4 * kS, {{2, false}}, lookup);
  coverage.finish(t + 7 * kS);
  EXPECT_EQ(coverage.gaps(), (std::vector<Gap>{
                                 {t, t + 7 * kS, "ax-app-unresponsive", std::nullopt},
                                 {t, t + 3 * kS, "ax-app-unresponsive", "org.example.zeta"},
                                 {t + 4 * kS, t + 7 * kS, "ax-app-unresponsive", "org.example.alpha"},
                             }));
  // Each application is looked up once, the failed lookup included.
  EXPECT_EQ(lookups, (std::map<int32_t, int>{{1, 1}, {2, 1}, {3, 1}}));

  // Equal starts go by bundle identifier.
  PerAppCoverage two;
  two.observe(t, {{1, false}, {2, false}}, lookup);
  two.finish(t + 2 * kS);
  const auto gaps = two.gaps();
  ASSERT_EQ(gaps.size(), 2u);
  EXPECT_EQ(gaps[0].bundleID, "org.example.alpha");
  EXPECT_EQ(gaps[1].bundleID, "org.example.zeta");
}

}  // namespace
}  // namespace tal::screen
