#include "screen/pointer/sampler_stats.h"

#include <algorithm>
#include <cmath>

namespace tal::screen {

OJSON PointerAXStats::summary(const std::vector<int64_t>& values) {
  if (values.empty()) return OJSON::null();
  std::vector<int64_t> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  return OJSON::object({
      {"n", OJSON::i(static_cast<int64_t>(n))},
      {"min", OJSON::i(sorted.front())},
      {"median", OJSON::i(sorted[n / 2])},
      {"p90", OJSON::i(sorted[std::min(n * 9 / 10, n - 1)])},
      {"max", OJSON::i(sorted.back())},
  });
}

OJSON PointerAXStats::dict(const Counts& counts) {
  OJSON::Object members;
  // std::map orders its keys bytewise: code-point order for these ASCII keys.
  for (const auto& [key, value] : counts) members.emplace_back(key, OJSON::i(value));
  return OJSON::object(std::move(members));
}

OJSON PointerAXStats::json() const {
  const double ratio =
      samples == 0 ? 0.0
                   : std::round(static_cast<double>(visibleSamples) / static_cast<double>(samples) * 1000.0) / 1000.0;
  OJSON::Array notes;
  for (const auto& n : axEventsInstalledNotes) notes.push_back(OJSON::s(n));
  const auto optionalDict = [](const std::optional<Counts>& c) { return c ? dict(*c) : OJSON::null(); };
  return OJSON::object({
      {"ax_trusted", OJSON::b(axTrusted)},
      {"samples", OJSON::i(samples)},
      {"visible_samples", OJSON::i(visibleSamples)},
      {"vis_ratio", OJSON::d(ratio)},
      {"hit", OJSON::object({
                  {"attempts", OJSON::i(hitAttempts)},
                  {"ok", OJSON::i(hitOK)},
                  {"wrong_window", OJSON::i(hitWrongWindow)},
                  {"no_element", OJSON::i(hitNoElement)},
                  {"unavailable", OJSON::i(hitUnavailable)},
                  {"unwritten", OJSON::i(hitUnwritten)},
                  {"reused", OJSON::i(hitReused)},
                  {"skipped_backlog", OJSON::i(skippedAXBacklog)},
                  {"occluded", OJSON::i(occludedSamples)},
              })},
      {"buttons", OJSON::object({
                      {"monitor_installed", OJSON::b(monitorInstalled)},
                      {"monitor_events_seen", OJSON::i(monitorEventsSeen)},
                      {"events", OJSON::i(buttonEvents)},
                      {"rows_written", OJSON::i(buttonRowsWritten)},
                      {"outside_target", OJSON::i(buttonEventsOutside)},
                      {"pressed_on_grid_ticks", OJSON::i(pressedOnGridTicks)},
                  })},
      {"focus", OJSON::object({
                    {"observer_installed", OJSON::b(focusObserverInstalled)},
                    {"notifications", OJSON::i(focusNotifications)},
                    {"coalesced", OJSON::i(focusCoalesced)},
                    {"outside_target", OJSON::i(focusOutsideTarget)},
                })},
      {"ax_events", OJSON::object({
                        {"observer_installed", OJSON::b(axEventsObserverInstalled)},
                        {"installed_notes", OJSON::array(std::move(notes))},
                        {"notifications", dict(axEventsNotifications)},
                        {"absorbed", OJSON::i(axEventsAbsorbed)},
                        {"dropped_secure", OJSON::i(axEventsDroppedSecure)},
                        {"area_retargets", OJSON::i(areaObserverRetargets)},
                    })},
      {"post_click", OJSON::object({
                         {"scheduled", OJSON::i(postClickScheduled)},
                         {"no_anchor", OJSON::i(postClickNoAnchor)},
                     })},
      {"focus_polls", OJSON::object({
                          {"run", OJSON::i(focusPolls)},
                          {"skipped_backlog", OJSON::i(focusPollsSkipped)},
                          {"navigation_unreadable", OJSON::i(navigationUnreadable)},
                      })},
      {"secure_redacted", OJSON::i(secureRedacted)},
      {"snapshots", dict(snapshots)},
      {"snapshot_nodes", summary(snapshotNodeCounts)},
      {"snapshot_walk_ms", summary(snapshotWalkMs)},
      {"snapshots_capped", OJSON::i(snapshotsCapped)},
      {"transitions", dict(transitions)},
      {"hints", dict(hints)},
      {"pointer_gaps", OJSON::i(gaps)},
      {"ax_calls", OJSON::i(axCalls)},
      {"ax_timeouts", OJSON::i(axTimeouts)},
      {"manual_accessibility", OJSON::s(manualAccessibility)},
      {"manual_accessibility_restored", OJSON::b(manualAccessibilityRestored)},
      {"census_before", optionalDict(censusBefore)},
      {"census_after", optionalDict(censusAfter)},
      {"rows", dict(rows)},
      {"bytes", dict(bytes)},
  });
}

}  // namespace tal::screen
