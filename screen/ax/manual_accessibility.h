#pragma once
// Applications built on web engines publish their full tree only when they believe an assistive
// technology is attached; the lever asks for it through the application's "AXManualAccessibility"
// for the length of a recording and gives it back when it was the one to turn it on. The census
// counts the nodes under an element, breadth first, within a node cap and a time budget.

#include <cstdint>
#include <optional>
#include <string>

#include "screen/ax/ax_reader.h"

namespace tal::screen {

namespace ManualAccessibilityLever {

struct State {
  enum class Case { failed, absent, alreadyOn, forcedOn };
  Case which = Case::absent;
  int32_t code = 0;  // for failed: the platform's error code

  static State failed(int32_t code) { return {Case::failed, code}; }
  static State absent() { return {Case::absent, 0}; }
  static State alreadyOn() { return {Case::alreadyOn, 0}; }
  static State forcedOn() { return {Case::forcedOn, 0}; }

  std::string slug() const;
  bool operator==(const State& o) const { return which == o.which && (which != Case::failed || code == o.code); }
};

// The attribute's Boolean value, read directly (not counted by any reader, trips no breaker).
std::optional<bool> read(platform::accessibility::Accessibility& ax, const AXUIElement& app);
State engage(platform::accessibility::Accessibility& ax, const AXUIElement& app);
// Gives the attribute back after forcedOn (one write of false): whether the write succeeded.
// Nothing for any other state, which gives nothing back.
std::optional<bool> giveBack(platform::accessibility::Accessibility& ax, const AXUIElement& app, const State& state);

}  // namespace ManualAccessibilityLever

namespace AXCensus {
struct Count {
  int64_t nodes = 0;
  int64_t labelled = 0;
  int64_t ms = 0;
  bool capped = false;
};
Count count(AXReader& reader, const AXUIElement& root, int64_t cap, int64_t budgetMs);
}  // namespace AXCensus

}  // namespace tal::screen
