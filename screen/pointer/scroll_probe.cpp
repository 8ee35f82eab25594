#include "screen/pointer/scroll_probe.h"

#include <algorithm>
#include <cmath>

namespace tal::screen::ScrollProbe {

std::vector<Bar> bars(const AXUIElement& scrollArea, AXAttributeSource& source) {
  std::vector<Bar> out;
  for (const auto axis : ScrollRows::allAxes) {
    const auto bar =
        source.attribute(scrollArea, axis == ScrollRows::Axis::vertical ? "AXVerticalScrollBar" : "AXHorizontalScrollBar");
    if (!bar || bar->element() == nullptr || *bar->element() == nullptr) continue;
    const auto value = source.attribute(*bar->element(), "AXValue");
    if (!value) continue;
    const auto number = value->number();
    if (!number || !std::isfinite(*number)) continue;
    out.push_back(Bar{axis, *bar->element(), std::clamp(*number, 0.0, 1.0)});
  }
  return out;
}

std::optional<double> visibleFraction(const Bar& bar, AXAttributeSource& source) {
  const bool horizontal = bar.axis == ScrollRows::Axis::horizontal;
  const auto info = source.info(bar.element);
  if (!info || !info->size) return std::nullopt;
  const double length = horizontal ? info->size->width : info->size->height;
  std::vector<AXUIElement> children;
  if (const auto list = source.attribute(bar.element, "AXChildren"); list && list->array() != nullptr) {
    for (const auto& item : list->array()->items) {
      if (const auto* e = item.element(); e != nullptr && *e != nullptr) children.push_back(*e);
    }
  }
  for (const auto& child : children) {
    const auto childInfo = source.info(child);
    if (!childInfo || childInfo->role != "AXValueIndicator" || !childInfo->size) continue;
    if (!(length > 0)) return std::nullopt;
    const double share = (horizontal ? childInfo->size->width : childInfo->size->height) / length;
    return std::isnan(share) ? 0.0 : std::clamp(share, 0.0, 1.0);
  }
  return std::nullopt;
}

}  // namespace tal::screen::ScrollProbe
