#pragma once
// Text set in a layer, laid out with Pango: measuring here and drawing in the renderer use the same
// layout, so a label sized by `measureText` holds exactly what is drawn.

#include <string>

#include "platform/animation/layer.h"

typedef struct _cairo cairo_t;
typedef struct _PangoLayout PangoLayout;

namespace platform::animation {

// The size the text takes: wrapped at `width` when the style wraps, else one line (cut with an
// ellipsis at `width` when `width` is above 0). An empty text measures one line's height.
Size measureText(const std::string& text, const TextStyle& style, double width);

// A layout of the text for drawing with `cr` (the caller releases it with g_object_unref).
PangoLayout* makeTextLayout(cairo_t* cr, const std::string& text, const TextStyle& style, double width);

}  // namespace platform::animation
