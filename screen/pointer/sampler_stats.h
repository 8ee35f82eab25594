#pragma once
// What happened during one take of the pointer and accessibility side channel: ticks and hit
// tests, buttons, focus and notification tracking, snapshots, coverage gaps, accessibility
// messages, manual accessibility, and rows and bytes per layer. Diagnostic data about the
// recording ("pointer-stats.json"), not part of any layer.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "screen/layers/ojson.h"

namespace tal::screen {

struct PointerAXStats {
  using Counts = std::map<std::string, int64_t>;  // written with keys in ascending text order

  bool axTrusted = false;
  int64_t samples = 0;
  int64_t visibleSamples = 0;
  int64_t hitAttempts = 0;
  int64_t hitOK = 0;
  int64_t hitWrongWindow = 0;
  int64_t hitNoElement = 0;
  int64_t hitUnavailable = 0;
  int64_t hitUnwritten = 0;
  int64_t hitReused = 0;
  int64_t occludedSamples = 0;
  int64_t skippedAXBacklog = 0;
  int64_t buttonEvents = 0;
  int64_t buttonRowsWritten = 0;
  int64_t buttonEventsOutside = 0;
  bool monitorInstalled = false;
  int64_t monitorEventsSeen = 0;
  int64_t pressedOnGridTicks = 0;
  int64_t focusNotifications = 0;
  int64_t focusCoalesced = 0;
  int64_t focusOutsideTarget = 0;
  bool focusObserverInstalled = false;
  bool axEventsObserverInstalled = false;
  std::vector<std::string> axEventsInstalledNotes;
  Counts axEventsNotifications;
  int64_t axEventsAbsorbed = 0;
  int64_t axEventsDroppedSecure = 0;
  int64_t areaObserverRetargets = 0;
  int64_t postClickScheduled = 0;
  int64_t postClickNoAnchor = 0;
  int64_t secureRedacted = 0;
  int64_t focusPolls = 0;
  int64_t focusPollsSkipped = 0;
  int64_t navigationUnreadable = 0;
  Counts snapshots;
  std::vector<int64_t> snapshotNodeCounts;
  std::vector<int64_t> snapshotWalkMs;
  int64_t snapshotsCapped = 0;
  Counts transitions;
  Counts hints;
  int64_t gaps = 0;
  int64_t axCalls = 0;
  int64_t axTimeouts = 0;
  std::string manualAccessibility = "not-checked";
  std::optional<bool> manualAccessibilityRestored;
  std::optional<Counts> censusBefore;
  std::optional<Counts> censusAfter;
  Counts rows;
  Counts bytes;

  // One object of 26 keys in a fixed order.
  OJSON json() const;

  // Null for an empty list, else {"n", "min", "median" (upper middle), "p90", "max"}.
  static OJSON summary(const std::vector<int64_t>& values);
  static OJSON dict(const Counts& counts);

  bool operator==(const PointerAXStats&) const = default;
};

}  // namespace tal::screen
