#include "screen/pointer/pointer_rows.h"

#include <cmath>

namespace tal::screen {

namespace PointerRows {

OJSON Button::json() const { return OJSON::object({{"button", OJSON::s(button)}, {"phase", OJSON::s(phase)}}); }

OJSON visible(const std::string& tUTC, int64_t tMs, int64_t x, int64_t y, int64_t screenX, int64_t screenY,
              int64_t dwellMs, int64_t v, const std::optional<std::string>& axRef, const std::optional<Button>& btn,
              const std::optional<std::string>& cursor, bool drag, const std::optional<std::string>& occludedBy) {
  OJSON::Object row{
      {"t_utc", OJSON::s(tUTC)},
      {"t_ms", OJSON::i(tMs)},
      {"x", OJSON::i(x)},
      {"y", OJSON::i(y)},
      {"screen", OJSON::object({{"x", OJSON::i(screenX)}, {"y", OJSON::i(screenY)}})},
      {"vis", OJSON::b(true)},
      {"dwell_ms", OJSON::i(dwellMs)},
      {"v", OJSON::i(v)},
      {"ax_ref", OJSON::s(axRef)},
      {"btn", btn ? btn->json() : OJSON::null()},
      {"cursor", OJSON::s(cursor)},
  };
  if (drag) row.emplace_back("drag", OJSON::b(true));
  if (occludedBy) row.emplace_back("occluded_by", OJSON::s(*occludedBy));
  return OJSON::object(std::move(row));
}

OJSON hidden(const std::string& tUTC, int64_t tMs, const std::optional<Button>& btn, bool drag) {
  OJSON::Object row{
      {"t_utc", OJSON::s(tUTC)},         {"t_ms", OJSON::i(tMs)},
      {"vis", OJSON::b(false)},          {"ax_ref", OJSON::null()},
      {"btn", btn ? btn->json() : OJSON::null()},
  };
  if (drag) row.emplace_back("drag", OJSON::b(true));
  return OJSON::object(std::move(row));
}

OJSON transition(const std::string& tUTC, int64_t tMs, const GeometrySnapshot& g, const std::string& reason) {
  return OJSON::object({
      {"t_utc", OJSON::s(tUTC)},
      {"t_ms", OJSON::i(tMs)},
      {"target", OJSON::object({
                     {"size", OJSON::object({{"w", OJSON::i(g.width)}, {"h", OJSON::i(g.height)}})},
                     {"backing_scale", OJSON::d(g.backingScale)},
                     {"display_id", OJSON::s("disp_" + std::to_string(g.displayID))},
                     {"origin", OJSON::object({{"x", OJSON::i(g.originX)}, {"y", OJSON::i(g.originY)}})},
                 })},
      {"reason", OJSON::s(reason)},
      {"vis", OJSON::b(false)},
      {"ax_ref", OJSON::null()},
      {"btn", OJSON::null()},
  });
}

bool isDrag(int64_t pressedButtons) { return (pressedButtons & 1) != 0; }

}  // namespace PointerRows

namespace {
double distance(Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y); }
}  // namespace

PointerKinematics::Motion PointerKinematics::peek(uint64_t ns, Point p) const {
  Motion m;
  if (lastNs_ && lastPoint_ && ns > *lastNs_) {
    const double seconds = static_cast<double>(ns - *lastNs_) / 1e9;
    m.v = static_cast<int64_t>(std::llround(distance(*lastPoint_, p) / seconds));
  }
  if (anchorPoint_ && distance(*anchorPoint_, p) <= dwellRadius && ns >= anchorStartNs_) {
    m.dwellMs = static_cast<int64_t>(std::llround(static_cast<double>(ns - anchorStartNs_) / 1e6));
    m.dwellStartNs = anchorStartNs_;
  } else {
    m.dwellStartNs = ns;
  }
  return m;
}

PointerKinematics::Motion PointerKinematics::sample(uint64_t ns, Point p) {
  const Motion m = peek(ns, p);
  if (!anchorPoint_ || distance(*anchorPoint_, p) > dwellRadius) {
    anchorPoint_ = p;
    anchorStartNs_ = ns;
  }
  lastNs_ = ns;
  lastPoint_ = p;
  return m;
}

bool HitReuse::reusable(Point p, const Rect& frame, uint64_t ns) const {
  if (!last_ || ns < last_->ns || ns - last_->ns >= maxAgeNs) return false;
  const Rect& f = last_->frame;
  // The frame must match exactly as stored, not merely describe the same area.
  if (f.x != frame.x || f.y != frame.y || f.width != frame.width || f.height != frame.height) return false;
  return std::abs(p.x - last_->point.x) <= 0.5 && std::abs(p.y - last_->point.y) <= 0.5;
}

void HitReuse::record(Point p, const Rect& frame, uint64_t ns) { last_ = Last{p, frame, ns}; }

}  // namespace tal::screen
