#include "screen/pointer/sampler_stats.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tal::screen {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PointerAXStats, Fresh) {
  const auto json = PointerAXStats().json();
  EXPECT_EQ(json.keys().size(), 26u);
  EXPECT_EQ(json.compact(),
            R"({"ax_trusted":false,"samples":0,"visible_samples":0,"vis_ratio":0,)"
            R"("hit":{"attempts":0,"ok":0,"wrong_window":0,"no_element":0,"unavailable":0,"unwritten":0,"reused":0,)"
            R"("skipped_backlog":0,"occluded":0},)"
            R"("buttons":{"monitor_installed":false,"monitor_events_seen":0,"events":0,"rows_written":0,)"
            R"("outside_target":0,"pressed_on_grid_ticks":0},)"
            R"("focus":{"observer_installed":false,"notifications":0,"coalesced":0,"outside_target":0},)"
            R"("ax_events":{"observer_installed":false,"installed_notes":[],"notifications":{},"absorbed":0,)"
            R"("dropped_secure":0,"area_retargets":0},)"
            R"("post_click":{"scheduled":0,"no_anchor":0},)"
            R"("focus_polls":{"run":0,"skipped_backlog":0,"navigation_unreadable":0},)"
            R"("secure_redacted":0,"snapshots":{},"snapshot_nodes":null,"snapshot_walk_ms":null,"snapshots_capped":0,)"
            R"("transitions":{},"hints":{},"pointer_gaps":0,"ax_calls":0,"ax_timeouts":0,)"
            R"("manual_accessibility":"not-checked","manual_accessibility_restored":null,"census_before":null,)"
            R"("census_after":null,"rows":{},"bytes":{}})");
}

TEST(PointerAXStats, RatiosAndSummaries) {
  struct Ratio {
    int64_t samples, visible;
    const char* text;
  };
  for (const auto& r : {Ratio{1000, 876, "0.876"}, Ratio{3, 2, "0.667"}, Ratio{3, 3, "1"}, Ratio{8, 1, "0.125"}}) {
    PointerAXStats s;
    s.samples = r.samples;
    s.visibleSamples = r.visible;
    EXPECT_EQ(s.json()["vis_ratio"]->compact(), r.text) << r.samples << "/" << r.visible;
  }
  struct Summary {
    std::vector<int64_t> values;
    const char* text;
  };
  const Summary summaries[] = {
      {{5, 1, 9, 3}, R"({"n":4,"min":1,"median":5,"p90":9,"max":9})"},
      {{7}, R"({"n":1,"min":7,"median":7,"p90":7,"max":7})"},
      {{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110}, R"({"n":11,"min":10,"median":60,"p90":100,"max":110})"},
      {{}, "null"},
  };
  for (const auto& s : summaries) EXPECT_EQ(PointerAXStats::summary(s.values).compact(), s.text);
}

// A take's figures as the pointer command stores them: the file's exact text.
TEST(PointerAXStats, Golden) {
  PointerAXStats s;
  s.axTrusted = true;
  s.samples = 1000;
  s.visibleSamples = 876;
  s.hitAttempts = 700;
  s.hitOK = 650;
  s.hitWrongWindow = 20;
  s.hitNoElement = 10;
  s.hitUnavailable = 5;
  s.hitUnwritten = 2;
  s.hitReused = 150;
  s.occludedSamples = 12;
  s.skippedAXBacklog = 14;
  s.buttonEvents = 8;
  s.buttonRowsWritten = 6;
  s.buttonEventsOutside = 2;
  s.monitorInstalled = true;
  s.monitorEventsSeen = 8;
  s.pressedOnGridTicks = 4;
  s.focusNotifications = 9;
  s.focusCoalesced = 3;
  s.focusOutsideTarget = 1;
  s.focusObserverInstalled = true;
  s.axEventsObserverInstalled = true;
  s.axEventsInstalledNotes = {"focus-changed", "value-changed", "layout-changed"};
  s.axEventsNotifications = {{"value-changed", 4}, {"focus-changed", 9}, {"layout-changed", 2}};
  s.axEventsAbsorbed = 5;
  s.axEventsDroppedSecure = 1;
  s.postClickScheduled = 6;
  s.postClickNoAnchor = 1;
  s.secureRedacted = 3;
  s.focusPolls = 400;
  s.focusPollsSkipped = 2;
  s.snapshots = {{"interval", 20}, {"hover", 5}, {"click", 6}, {"post-click", 5}, {"focus-change", 3}};
  s.snapshotNodeCounts = {5, 1, 9, 3};
  s.snapshotWalkMs = {12};
  s.snapshotsCapped = 1;
  s.transitions = {{"resize", 1}, {"move", 3}};
  s.hints = {{"mark", 2}, {"dwell", 7}, {"click", 6}, {"focus-change", 3}};
  s.gaps = 2;
  s.axCalls = 5400;
  s.axTimeouts = 3;
  s.manualAccessibility = "forced-on";
  s.manualAccessibilityRestored = true;
  s.censusBefore = PointerAXStats::Counts{{"nodes", 120}, {"labelled", 80}, {"ms", 14}, {"capped", 0}};
  s.censusAfter = PointerAXStats::Counts{{"nodes", 480}, {"labelled", 300}, {"ms", 40}, {"capped", 0}};
  s.rows = {{"pointer", 1010}, {"write_errors", 1}, {"ax-events", 11}, {"ax", 900}, {"ax_write_errors", 0}};
  s.bytes = {{"pointer", 150000}, {"ax-events", 1600}, {"ax", 250000}};
  const std::string golden = readFile(std::string(TAL_TEST_SOURCE_DIR) + "/pointer/testdata/pointer-stats.json");
  EXPECT_EQ(s.json().pretty() + "\n", golden);
}

}  // namespace
}  // namespace tal::screen
