#include "screensaver/core/display_ordering.h"

#include <algorithm>

namespace tal::screensaver {

std::vector<DisplayDescriptor> DisplayOrdering::ordered(std::vector<DisplayDescriptor> displays) {
  std::stable_sort(displays.begin(), displays.end(), [](const DisplayDescriptor& a, const DisplayDescriptor& b) {
    if (a.frame.minX() != b.frame.minX()) return a.frame.minX() < b.frame.minX();
    if (a.frame.maxY() != b.frame.maxY()) return a.frame.maxY() > b.frame.maxY();
    return a.id < b.id;
  });
  return displays;
}

std::optional<DisplayPosition> DisplayOrdering::position(uint32_t id, const std::vector<DisplayDescriptor>& among) {
  const auto order = ordered(among);
  for (size_t i = 0; i < order.size(); ++i) {
    if (order[i].id == id) return DisplayPosition{static_cast<long>(i + 1), static_cast<long>(order.size())};
  }
  return std::nullopt;
}

}  // namespace tal::screensaver
