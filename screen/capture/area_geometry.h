#pragma once
// An area take: the `--area` value (<displayID>:<x>,<y>,<w>,<h> in global points) read into a
// request, and a request resolved against its display into the exact rectangle to capture.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "screen/capture/geometry.h"
#include "screen/capture/screen_geometry.h"
#include "screen/capture/take_model.h"

namespace tal::screen {

struct AreaRequest {
  uint32_t displayID = 0;
  Rect rect;
  bool operator==(const AreaRequest&) const = default;
};

struct ResolvedArea {
  uint32_t displayID = 0;
  Rect globalRect;  // whole points
  Rect sourceRect;  // the same, relative to the display's origin
  double scale = 1.0;
  PixelSize output;
  bool adjusted = false;  // some edge moved more than a point from the request
  bool operator==(const ResolvedArea&) const = default;
};

struct AreaGeometryError {
  struct Malformed {
    std::string text;
    bool operator==(const Malformed&) const = default;
  };
  struct DisplayNotFound {
    uint32_t displayID;
    bool operator==(const DisplayNotFound&) const = default;
  };
  struct OffDisplay {
    uint32_t displayID;
    bool operator==(const OffDisplay&) const = default;
  };
  struct TooSmall {
    double width;
    double height;
    bool operator==(const TooSmall&) const = default;
  };
  struct Empty {
    bool operator==(const Empty&) const = default;
  };
  std::variant<Malformed, DisplayNotFound, OffDisplay, TooSmall, Empty> value;

  // "malformed", "display-not-found", "off-display", "too-small", "empty"
  std::string_view code() const;
  std::string description() const;
  bool operator==(const AreaGeometryError&) const = default;
};
std::ostream& operator<<(std::ostream& os, const AreaGeometryError& e);

namespace AreaGeometry {
inline constexpr double minimumSidePoints = 16.0;

std::expected<AreaRequest, AreaGeometryError> parse(std::string_view text);
std::expected<ResolvedArea, AreaGeometryError> resolve(const AreaRequest& request,
                                                       const std::vector<DisplayDescriptor>& displays);
std::expected<ResolvedArea, AreaGeometryError> resolve(const AreaRequest& request, const Rect& displayBounds,
                                                       double scale);
}  // namespace AreaGeometry

}  // namespace tal::screen
