#pragma once
// Draws a layer tree as it stands at one media time, with Cairo. Redrawing while animations run
// is the caller's loop: each frame is one `draw` at that frame's time.

#include <expected>
#include <string>

#include "platform/animation/layer.h"

typedef struct _cairo cairo_t;

namespace platform::animation {

class CairoRenderer {
 public:
  // Draws `root` at media time t on `cr`, whose user space is pixels with y down and whose
  // surface is `height` pixels tall: the root's bounds land on (0, 0, width, height).
  static void draw(cairo_t* cr, const Layer& root, double t, double height);
  // The root drawn at t into a new image of its bounds' size (pixels), written as PNG.
  static std::expected<void, std::string> writePng(const Layer& root, double t, const std::string& path);
};

}  // namespace platform::animation
