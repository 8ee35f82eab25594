#include "screen/capture/screen_geometry.h"

#include <cmath>

namespace tal::screen {

namespace {
Rect toRect(const platform::display::Bounds& b) {
  return Rect{b.x, b.y, b.width, b.height};
}

double roundHalfAway(double v) {
  return std::round(v);
}

std::vector<DisplayDescriptor> describe(const DisplayServer& server,
                                        const std::optional<std::vector<platform::display::DisplayID>>& ids) {
  std::vector<DisplayDescriptor> out;
  if (!ids) return out;
  out.reserve(ids->size());
  for (const auto id : *ids) {
    out.push_back(DisplayDescriptor{id, toRect(server.displayBounds(id)), DisplayScale::backingScale(server, id)});
  }
  return out;
}
}  // namespace

std::string GeometryChange::description() const {
  static constexpr struct {
    int bit;
    const char* name;
  } kNames[] = {{moved, "moved"}, {resized, "resized"}, {display, "display"}, {scale, "scale"}};
  std::string out;
  for (const auto& n : kNames) {
    if (!contains(n.bit)) continue;
    if (!out.empty()) out += '+';
    out += n.name;
  }
  return out.empty() ? "none" : out;
}

GeometryChange GeometryChange::between(const CaptureTarget& a, const CaptureTarget& b) {
  int raw = 0;
  if (std::fabs(a.frame.minX() - b.frame.minX()) > 0.5 || std::fabs(a.frame.minY() - b.frame.minY()) > 0.5) {
    raw |= moved;
  }
  if (std::fabs(a.frame.w() - b.frame.w()) > 0.5 || std::fabs(a.frame.h() - b.frame.h()) > 0.5) raw |= resized;
  if (a.displayID != b.displayID) raw |= display;
  if (std::fabs(a.backingScale - b.backingScale) > 0.001) raw |= scale;
  return GeometryChange(raw);
}

int64_t NativeSize::evenCeil(double value) {
  const auto n = static_cast<int64_t>(std::ceil(value - 0.001));
  if (n < 3) return 2;
  return n % 2 == 0 ? n : n + 1;
}

PixelSize NativeSize::pixels(Size points, double scale) {
  return PixelSize{evenCeil(points.width * scale), evenCeil(points.height * scale)};
}

double DisplayScale::backingScale(const DisplayServer& server, uint32_t displayID) {
  const auto mode = server.currentMode(displayID);
  if (!mode || mode->width <= 0) return 1.0;
  const double ratio = static_cast<double>(mode->pixelWidth) / static_cast<double>(mode->width);
  return ratio > 0 ? ratio : 1.0;
}

std::optional<double> DisplayScale::nsScreenBackingScale(const DisplayServer& server, uint32_t displayID) {
  for (const auto& s : server.screens()) {
    if (s.screenNumber && *s.screenNumber == displayID) return s.backingScaleFactor;
  }
  return std::nullopt;
}

std::vector<DisplayDescriptor> WindowServer::activeDisplays(const DisplayServer& server) {
  return describe(server, server.activeDisplayList());
}

std::vector<DisplayDescriptor> WindowServer::onlineDisplays(const DisplayServer& server) {
  return describe(server, server.onlineDisplayList());
}

double TargetGeometry::primaryDisplayHeight(const DisplayServer& server) {
  return toRect(server.displayBounds(server.mainDisplayID())).h();
}

Point TargetGeometry::appKitToQuartz(Point p, double primaryHeight) {
  return Point{p.x, primaryHeight - p.y};
}

double TargetGeometry::backingScale(const DisplayServer& server, uint32_t displayID) {
  const auto mode = server.currentMode(displayID);
  if (!mode || mode->width <= 0) return 1.0;
  const double ratio = static_cast<double>(mode->pixelWidth) / static_cast<double>(mode->width);
  if (!(ratio > 0)) return 1.0;
  return roundHalfAway(ratio * 100) / 100;
}

uint32_t TargetGeometry::display(const DisplayServer& server, const Rect& rect) {
  constexpr uint32_t kMax = 16;
  if (const auto atCentre = server.displaysWithPoint(rect.midX(), rect.midY(), kMax); atCentre && !atCentre->empty()) {
    return atCentre->front();
  }
  const auto over =
      server.displaysWithRect(platform::display::Bounds{rect.minX(), rect.minY(), rect.w(), rect.h()}, kMax);
  if (!over || over->empty()) return server.mainDisplayID();
  double bestArea = -1;
  uint32_t best = over->front();
  for (const auto id : *over) {
    const auto overlap = toRect(server.displayBounds(id)).intersection(rect);
    const double area = overlap ? overlap->w() * overlap->h() : 0;
    if (area > bestArea) {
      bestArea = area;
      best = id;
    }
  }
  return best;
}

}  // namespace tal::screen
