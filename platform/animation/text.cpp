#include "platform/animation/text.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>

namespace platform::animation {

PangoLayout* makeTextLayout(cairo_t* cr, const std::string& text, const TextStyle& style, double width) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  // Unhinted metrics: a size measured off-screen matches what any surface draws.
  cairo_font_options_t* options = cairo_font_options_create();
  cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout), options);
  cairo_font_options_destroy(options);
  pango_layout_context_changed(layout);

  PangoFontDescription* font = pango_font_description_new();
  pango_font_description_set_family(font, style.family.c_str());
  pango_font_description_set_weight(font, static_cast<PangoWeight>(style.weight));
  pango_font_description_set_absolute_size(font, style.size * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);

  if (!style.features.empty()) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_font_features_new(style.features.c_str()));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  }
  pango_layout_set_alignment(layout, style.alignment == TextAlignment::center ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
  if (width > 0) pango_layout_set_width(layout, static_cast<int>(std::floor(width * PANGO_SCALE)));
  if (style.wraps) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  } else {
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  }
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  return layout;
}

Size measureText(const std::string& text, const TextStyle& style, double width) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = makeTextLayout(cr, text, style, width);
  PangoRectangle logical;
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  // With a width set, Pango reports the text's own extent, not the box it was laid out in.
  double w = static_cast<double>(logical.width) / PANGO_SCALE;
  if (style.alignment == TextAlignment::center && width > 0) {
    // Centred lines start inside the box; their extent is still the text's width.
    w = std::min(w, width);
  }
  return {w, static_cast<double>(logical.height) / PANGO_SCALE};
}

}  // namespace platform::animation
