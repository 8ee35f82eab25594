#pragma once
// Reading a scroll area's bars: where each bar stands (0 at the top or left end, 1 at the other)
// and, when the bar shows its knob, the share of the content in view.

#include <optional>
#include <vector>

#include "screen/ax/ax_reader.h"
#include "screen/pointer/focus_rows.h"

namespace tal::screen::ScrollProbe {

struct Bar {
  ScrollRows::Axis axis = ScrollRows::Axis::vertical;
  AXUIElement element;
  double pos = 0;  // clamped to 0...1
};

// The bars that could be read, vertical before horizontal; two reads per axis at most.
std::vector<Bar> bars(const AXUIElement& scrollArea, AXAttributeSource& source);
// The knob's length over the bar's along the bar's axis, clamped to 0...1; nothing without a
// sized value indicator or for a bar of no length.
std::optional<double> visibleFraction(const Bar& bar, AXAttributeSource& source);

}  // namespace tal::screen::ScrollProbe
