#pragma once
// Screens as the capture engine sees them: the display lists with their backing scales, the display
// that holds a rectangle, the even-pixel rule for encoder sizes, and changes of a target's geometry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/display_server.h"
#include "screen/capture/geometry.h"
#include "screen/capture/take_model.h"

namespace tal::screen {

using platform::display::DisplayServer;

struct DisplayDescriptor {
  uint32_t displayID = 0;
  Rect frame;
  double backingScale = 1.0;
  bool operator==(const DisplayDescriptor& o) const {
    return displayID == o.displayID && frame.x == o.frame.x && frame.y == o.frame.y && frame.width == o.frame.width &&
           frame.height == o.frame.height && backingScale == o.backingScale;
  }
};

struct Size {
  double width = 0;
  double height = 0;
};

// What changed about a capture target between two observations.
class GeometryChange {
 public:
  static constexpr int moved = 1;
  static constexpr int resized = 2;
  static constexpr int display = 4;
  static constexpr int scale = 8;

  constexpr GeometryChange() = default;
  constexpr explicit GeometryChange(int raw) : raw_(raw) {}

  int rawValue() const { return raw_; }
  bool contains(int member) const { return (raw_ & member) == member; }
  bool empty() const { return raw_ == 0; }
  // A new output size is called for.
  bool altersOutputSize() const { return contains(resized) || contains(scale); }
  // "moved+resized", "none" for no change.
  std::string description() const;

  // Origins or sizes more than half a point apart, another display, or scales more than 0.001 apart.
  static GeometryChange between(const CaptureTarget& a, const CaptureTarget& b);

  bool operator==(const GeometryChange&) const = default;

 private:
  int raw_ = 0;
};

// One change of the capture target during a take, as the geometry watch records it.
struct GeometryTransition {
  uint64_t atHostNs = 0;
  GeometryChange change;
  CaptureTarget from;
  CaptureTarget to;
  std::optional<PixelSize> newOutput;
  bool reconfigured = false;
  std::optional<std::string> reconfigureError;

  bool operator==(const GeometryTransition&) const = default;
};

namespace NativeSize {
// The smallest even integer at least `value` (with a 0.001 tolerance), and never below 2.
int64_t evenCeil(double value);
PixelSize pixels(Size points, double scale);
}  // namespace NativeSize

namespace DisplayScale {
// Pixels per point of the display's current mode, unrounded; 1.0 without a usable mode.
double backingScale(const DisplayServer& server, uint32_t displayID);
// The backing scale factor of the desktop screen that names this display; nothing when none does.
std::optional<double> nsScreenBackingScale(const DisplayServer& server, uint32_t displayID);
}  // namespace DisplayScale

namespace WindowServer {
std::vector<DisplayDescriptor> activeDisplays(const DisplayServer& server);
std::vector<DisplayDescriptor> onlineDisplays(const DisplayServer& server);
}  // namespace WindowServer

namespace TargetGeometry {
double primaryDisplayHeight(const DisplayServer& server);
// From the desktop's y-upward screen space to global display space.
Point appKitToQuartz(Point p, double primaryHeight);
// The display's backing scale rounded to two decimals (2.0000001 reads 2.0).
double backingScale(const DisplayServer& server, uint32_t displayID);
// The display holding the rectangle's centre, else the one it overlaps most, else the main display.
uint32_t display(const DisplayServer& server, const Rect& rect);
}  // namespace TargetGeometry

}  // namespace tal::screen
