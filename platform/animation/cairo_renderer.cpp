#include "platform/animation/cairo_renderer.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "platform/animation/text.h"

namespace platform::animation {
namespace {

void setColor(cairo_t* cr, const Color& c, double alpha = 1) {
  cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha * alpha);
}

void roundedRect(cairo_t* cr, const Rect& r, double radius) {
  radius = std::clamp(radius, 0.0, std::min(r.width, r.height) / 2);
  if (radius <= 0) {
    cairo_rectangle(cr, r.x, r.y, r.width, r.height);
    return;
  }
  cairo_new_sub_path(cr);
  cairo_arc(cr, r.x + r.width - radius, r.y + radius, radius, -M_PI / 2, 0);
  cairo_arc(cr, r.x + r.width - radius, r.y + r.height - radius, radius, 0, M_PI / 2);
  cairo_arc(cr, r.x + radius, r.y + r.height - radius, radius, M_PI / 2, M_PI);
  cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void ellipse(cairo_t* cr, const Rect& r) {
  if (r.width <= 0 || r.height <= 0) return;
  cairo_save(cr);
  cairo_translate(cr, r.x + r.width / 2, r.y + r.height / 2);
  cairo_scale(cr, r.width / 2, r.height / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
}

void addStops(cairo_pattern_t* p, const Gradient& g) {
  const size_t n = g.colors.size();
  for (size_t i = 0; i < n; ++i) {
    double at = n > 1 ? static_cast<double>(i) / static_cast<double>(n - 1) : 0;
    if (g.locations.size() == n) at = g.locations[i];
    const auto& c = g.colors[i];
    cairo_pattern_add_color_stop_rgba(p, at, c.red, c.green, c.blue, c.alpha);
  }
}

// The shadow's blur as a soft edge of `radius` around the ellipse, fading out linearly.
void drawShadow(cairo_t* cr, const LayerState& s) {
  const Color c = s.shadowColor;
  const double alpha = c.alpha * s.shadowOpacity;
  if (alpha <= 0) return;
  const Rect shape = s.shadowEllipse.value_or(s.bounds);
  const double blur = std::max(s.shadowRadius, 0.0);
  const double cx = shape.x + shape.width / 2 + s.shadowOffset.x, cy = shape.y + shape.height / 2 + s.shadowOffset.y;
  if (!s.shadowEllipse) {
    setColor(cr, c, s.shadowOpacity);
    roundedRect(cr, {shape.x + s.shadowOffset.x, shape.y + s.shadowOffset.y, shape.width, shape.height},
                s.cornerRadius);
    cairo_fill(cr);
    return;
  }
  const double rx = shape.width / 2 + blur, ry = shape.height / 2 + blur;
  if (rx <= 0 || ry <= 0) return;
  cairo_pattern_t* p = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
  const double inner = std::max(0.0, std::min(shape.width / 2 / rx, 1.0));
  cairo_pattern_add_color_stop_rgba(p, 0, c.red, c.green, c.blue, alpha);
  cairo_pattern_add_color_stop_rgba(p, inner, c.red, c.green, c.blue, alpha);
  cairo_pattern_add_color_stop_rgba(p, 1, c.red, c.green, c.blue, 0);
  cairo_matrix_t m;
  cairo_matrix_init_scale(&m, 1 / rx, 1 / ry);
  cairo_matrix_translate(&m, -cx, -cy);
  cairo_pattern_set_matrix(p, &m);
  cairo_set_source(cr, p);
  ellipse(cr, {cx - rx, cy - ry, 2 * rx, 2 * ry});
  cairo_fill(cr);
  cairo_pattern_destroy(p);
}

void drawGradient(cairo_t* cr, const LayerState& s) {
  const Gradient& g = *s.gradient;
  const Rect& b = s.bounds;
  if (g.colors.empty() || b.width <= 0 || b.height <= 0) return;
  const Point p0{b.x + g.startPoint.x * b.width, b.y + g.startPoint.y * b.height};
  const Point p1{b.x + g.endPoint.x * b.width, b.y + g.endPoint.y * b.height};
  cairo_pattern_t* p = nullptr;
  if (g.type == Gradient::Type::axial) {
    p = cairo_pattern_create_linear(p0.x, p0.y, p1.x, p1.y);
  } else {
    const double rx = std::abs(p1.x - p0.x), ry = std::abs(p1.y - p0.y);
    if (rx <= 0 || ry <= 0) return;
    p = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
    cairo_matrix_t m;
    cairo_matrix_init_scale(&m, 1 / rx, 1 / ry);
    cairo_matrix_translate(&m, -p0.x, -p0.y);
    cairo_pattern_set_matrix(p, &m);
  }
  addStops(p, g);
  cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
  cairo_set_source(cr, p);
  roundedRect(cr, b, s.cornerRadius);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
}

// Contents and text are upright on screen: drawn in a y-down space over the bounds.
void flipInto(cairo_t* cr, const Rect& r) {
  cairo_translate(cr, r.x, r.y + r.height);
  cairo_scale(cr, 1, -1);
}

void drawContents(cairo_t* cr, const LayerState& s) {
  const Image& image = *s.contents;
  const Rect& b = s.bounds;
  if (image.width <= 0 || image.height <= 0 || b.width <= 0 || b.height <= 0) return;
  if (image.pixels.size() < static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) return;
  double sx = b.width / image.width, sy = b.height / image.height;
  Rect r = b;
  if (s.contentsGravity == ContentsGravity::resizeAspect) {
    sx = sy = std::min(sx, sy);
    r = {b.x + (b.width - image.width * sx) / 2, b.y + (b.height - image.height * sy) / 2, image.width * sx,
         image.height * sy};
  }
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(image.pixels.data())), CAIRO_FORMAT_ARGB32, image.width,
      image.height, image.width * 4);
  cairo_save(cr);
  flipInto(cr, r);
  cairo_scale(cr, sx, sy);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);  // no fade to clear at the edges
  cairo_rectangle(cr, 0, 0, image.width, image.height);
  cairo_fill(cr);
  cairo_restore(cr);
  cairo_surface_destroy(surface);
}

void drawText(cairo_t* cr, const LayerState& s) {
  const Text& text = *s.text;
  if (text.string.empty() || s.bounds.width <= 0) return;
  cairo_save(cr);
  flipInto(cr, s.bounds);
  PangoLayout* layout = makeTextLayout(cr, text.string, text.style, s.bounds.width);
  setColor(cr, text.style.color);
  cairo_move_to(cr, 0, 0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_restore(cr);
}

void drawLayer(cairo_t* cr, const Layer& layer, double t) {
  const LayerState s = layer.presentationAt(t);
  if (s.hidden || !(s.opacity > 0)) return;
  const Affine m = layerToSuperlayer(s);
  cairo_save(cr);
  cairo_matrix_t cm;
  cairo_matrix_init(&cm, m.a, m.b, m.c, m.d, m.tx, m.ty);
  cairo_transform(cr, &cm);
  const bool grouped = s.opacity < 1;
  if (grouped) cairo_push_group(cr);

  if (s.shadowOpacity > 0) drawShadow(cr, s);
  if (s.backgroundColor && s.backgroundColor->alpha > 0) {
    setColor(cr, *s.backgroundColor);
    roundedRect(cr, s.bounds, s.cornerRadius);
    cairo_fill(cr);
  }
  if (s.gradient) drawGradient(cr, s);
  if (s.contents) drawContents(cr, s);
  if (s.text) drawText(cr, s);
  if (!layer.sublayers().empty()) {
    cairo_save(cr);
    if (s.masksToBounds) {
      roundedRect(cr, s.bounds, s.cornerRadius);
      cairo_clip(cr);
    }
    for (const auto& sub : layer.sublayers()) drawLayer(cr, *sub, t);
    cairo_restore(cr);
  }
  if (s.borderColor && s.borderWidth > 0) {
    const double w = s.borderWidth;
    setColor(cr, *s.borderColor);
    cairo_set_line_width(cr, w);
    roundedRect(cr, {s.bounds.x + w / 2, s.bounds.y + w / 2, s.bounds.width - w, s.bounds.height - w},
                s.cornerRadius - w / 2);
    cairo_stroke(cr);
  }

  if (grouped) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, s.opacity);
  }
  cairo_restore(cr);
}

}  // namespace

void CairoRenderer::draw(cairo_t* cr, const Layer& root, double t, double height) {
  cairo_save(cr);
  cairo_translate(cr, 0, height);
  cairo_scale(cr, 1, -1);
  drawLayer(cr, root, t);
  cairo_restore(cr);
}

std::expected<void, std::string> CairoRenderer::writePng(const Layer& root, double t, const std::string& path) {
  const int w = static_cast<int>(std::ceil(root.bounds.width));
  const int h = static_cast<int>(std::ceil(root.bounds.height));
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384) return std::unexpected("no drawable size");
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(surface);
  // The root is drawn at its own place: a root whose frame starts at the origin fills the picture.
  draw(cr, root, t, h);
  cairo_destroy(cr);
  const cairo_status_t status = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(cairo_status_to_string(status));
  return {};
}

}  // namespace platform::animation
