#include "screen/pointer/geometry_rows.h"

#include <cmath>

namespace tal::screen {

std::optional<TargetGeometryEvent> GeometryRowGate::observe(const CaptureTarget& target, bool onScreen) {
  const Rect& f = target.frame;
  const TargetGeometryEvent event{target.kind,
                                  {std::round(f.minX()), std::round(f.minY()), std::round(f.w()), std::round(f.h())},
                                  target.displayID,
                                  target.backingScale,
                                  onScreen};
  if (!gate_.observe(event)) return std::nullopt;
  return event;
}

OJSON GeometryRows::row(const std::string& tUTC, int64_t tMs, const TargetGeometryEvent& event) {
  const Rect& f = event.frame;
  const auto whole = [](double v) { return OJSON::i(static_cast<int64_t>(std::llround(v))); };
  return OJSON::object({
      {"t_utc", OJSON::s(tUTC)},
      {"t_ms", OJSON::i(tMs)},
      {"frame", OJSON::object({{"x", whole(f.minX())}, {"y", whole(f.minY())}, {"w", whole(f.w())}, {"h", whole(f.h())}})},
      {"display_id", OJSON::s("disp_" + std::to_string(event.displayID))},
      {"backing_scale", OJSON::d(event.backingScale)},
      {"on_screen", OJSON::b(event.onScreen)},
  });
}

}  // namespace tal::screen
