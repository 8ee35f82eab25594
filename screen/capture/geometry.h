#pragma once
// Rectangles and points in points (global display space unless a name says otherwise: origin at the
// top-left corner of the main display, y downward).

#include <algorithm>
#include <optional>

namespace tal::screen {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return std::min(x, x + width); }
  double minY() const { return std::min(y, y + height); }
  double maxX() const { return std::max(x, x + width); }
  double maxY() const { return std::max(y, y + height); }
  double midX() const { return (minX() + maxX()) / 2; }
  double midY() const { return (minY() + maxY()) / 2; }
  double w() const { return maxX() - minX(); }
  double h() const { return maxY() - minY(); }

  // Half-open containment: minimum edges inside, maximum edges outside.
  bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }

  // The overlap of two rectangles; nothing when they do not meet at all. Rectangles that only touch
  // give a zero-width or zero-height overlap, as the window server's own intersection does.
  std::optional<Rect> intersection(const Rect& o) const {
    const double l = std::max(minX(), o.minX());
    const double t = std::max(minY(), o.minY());
    const double r = std::min(maxX(), o.maxX());
    const double b = std::min(maxY(), o.maxY());
    if (r < l || b < t) return std::nullopt;
    return Rect{l, t, r - l, b - t};
  }

  // Rectangles compare as rectangles: a negative size describes the same area as its mirror.
  bool operator==(const Rect& o) const {
    return minX() == o.minX() && minY() == o.minY() && w() == o.w() && h() == o.h();
  }
};

}  // namespace tal::screen
