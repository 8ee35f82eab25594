#include "screen/ax/manual_accessibility.h"

#include <deque>

#include <fmt/format.h>

namespace tal::screen {

namespace ax = platform::accessibility;

std::string ManualAccessibilityLever::State::slug() const {
  switch (which) {
    case Case::failed:
      return fmt::format("set-failed-{}", -static_cast<int64_t>(code));
    case Case::absent:
      return "absent";
    case Case::alreadyOn:
      return "already-on";
    case Case::forcedOn:
      return "forced-on";
  }
  return "absent";
}

std::optional<bool> ManualAccessibilityLever::read(ax::Accessibility& platform, const AXUIElement& app) {
  const auto v = platform.copyAttributeValue(app, "AXManualAccessibility");
  if (!v) return std::nullopt;
  const auto n = v->number();
  if (!n) return std::nullopt;
  return *n != 0;
}

ManualAccessibilityLever::State ManualAccessibilityLever::engage(ax::Accessibility& platform, const AXUIElement& app) {
  const auto on = read(platform, app);
  if (!on) return State::absent();
  if (*on) return State::alreadyOn();
  const auto result = platform.setAttributeValue(app, "AXManualAccessibility", ax::Value(true));
  if (result == ax::AXError::success) return State::forcedOn();
  return State::failed(static_cast<int32_t>(result));
}

std::optional<bool> ManualAccessibilityLever::giveBack(ax::Accessibility& platform, const AXUIElement& app,
                                                       const State& state) {
  if (state.which != State::Case::forcedOn) return std::nullopt;
  return platform.setAttributeValue(app, "AXManualAccessibility", ax::Value(false)) == ax::AXError::success;
}

AXCensus::Count AXCensus::count(AXReader& reader, const AXUIElement& root, int64_t cap, int64_t budgetMs) {
  const uint64_t start = reader.hostNowNs();
  const uint64_t budget = static_cast<uint64_t>(budgetMs) * 1'000'000;
  std::deque<AXUIElement> queue{root};
  size_t visited = 0;
  Count c;
  // Read through the reader so each request is counted and a silent application trips its breaker;
  // the census itself neither checks nor stops for the breaker and ends at its budget.
  const auto text = [&](const AXUIElement& e, std::string_view name) {
    const auto v = reader.attribute(e, name);
    return v && v->text() ? *v->text() : std::string();
  };
  while (visited < queue.size() && static_cast<int64_t>(visited) < cap) {
    if (reader.hostNowNs() - start > budget) {
      c.capped = true;
      break;
    }
    const AXUIElement element = queue[visited];
    const bool titled = !text(element, "AXTitle").empty();
    const bool described = !text(element, "AXDescription").empty();
    if (titled || described) ++c.labelled;
    for (auto& child : reader.children(element, cap)) queue.push_back(std::move(child));
    ++visited;
  }
  if (!c.capped && static_cast<int64_t>(visited) >= cap && visited < queue.size()) c.capped = true;
  c.nodes = static_cast<int64_t>(visited);
  c.ms = static_cast<int64_t>((reader.hostNowNs() - start) / 1'000'000);
  return c;
}

}  // namespace tal::screen
