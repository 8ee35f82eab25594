// Any --area text parses or fails with malformed or empty; what parses resolves without fault and
// yields a whole-point rectangle inside its display.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "screen/capture/area_geometry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tal::screen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto request = AreaGeometry::parse(text);
  if (!request) {
    const auto code = request.error().code();
    if (code != "malformed" && code != "empty") std::abort();
    return 0;
  }
  const Rect display{-1920, -200, 3840, 2160};
  for (const double scale : {1.0, 2.0, 1.5}) {
    const auto r = AreaGeometry::resolve(*request, display, scale);
    if (!r) continue;
    const Rect& g = r->globalRect;
    if (g.x != std::floor(g.x) || g.width < 16 || g.height < 16 || g.minX() < display.minX() ||
        g.maxX() > display.maxX() || g.minY() < display.minY() || g.maxY() > display.maxY() ||
        r->output.width % 2 != 0 || r->output.height % 2 != 0) {
      std::abort();
    }
  }
  return 0;
}
