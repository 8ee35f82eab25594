#pragma once
// Gives every display a stable 1-based place by a fixed geometric rule, so the saver views of one
// machine number their displays alike without talking to each other.

#include <cstdint>
#include <optional>
#include <vector>

#include "screensaver/core/canvas_link.h"

namespace tal::screensaver {

// A rectangle in global screen coordinates, y growing upwards; width or height may be negative.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
  double minX() const { return width < 0 ? x + width : x; }
  double maxY() const { return height < 0 ? y : y + height; }
};

struct DisplayDescriptor {
  uint32_t id = 0;
  Rect frame;
  bool operator==(const DisplayDescriptor&) const = default;
};

struct DisplayOrdering {
  static std::vector<DisplayDescriptor> ordered(std::vector<DisplayDescriptor> displays);
  static std::optional<DisplayPosition> position(uint32_t id, const std::vector<DisplayDescriptor>& among);
};

}  // namespace tal::screensaver
