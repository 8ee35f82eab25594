// One 1920 x 1080 frame of the moving sky drawn through the layer tree (presentation values of
// every layer at the frame's time, then Cairo), beside its peer: a plain Cairo routine drawing the
// same backdrop gradient and the same 508 star dots straight from the scene, with no layers (the
// layer frame also draws the glow band, the twinkles and Mirl). Times are per frame.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cmath>

#include "base/clock.h"
#include "platform/animation/cairo_renderer.h"
#include "screensaver/core/space_scene.h"
#include "screensaver/view/sky_view.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

void BM_SkyFrameThroughLayers(benchmark::State& state) {
  tal::base::ManualClock clock;
  tal::screensaver::SkyView sky({kWidth, kHeight}, clock, [] { return 0.5; });
  sky.build();
  sky.setAnimates(true);
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  double t = sky.mediaTime();
  for (auto _ : state) {
    t += 1.0 / 60;
    platform::animation::CairoRenderer::draw(cr, *sky.layer(), t, kHeight);
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_SkyFrameThroughLayers)->Unit(benchmark::kMillisecond);

void BM_PlainCairoSky(benchmark::State& state) {
  using tal::screensaver::SpaceScene;
  using tal::screensaver::SkyView;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  std::vector<std::vector<SpaceScene::Point>> stars;
  for (const auto& d : SpaceScene::depths) stars.push_back(SpaceScene::stars(d));
  double wall = 1.7e9;
  for (auto _ : state) {
    wall += 1.0 / 60;
    cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, 0, kHeight);
    for (const auto& [at, c] : {std::pair{0.0, SkyView::kRootBackground}, std::pair{0.55, SkyView::kBackdropMiddle},
                                std::pair{1.0, SkyView::kBackdropBottom}}) {
      cairo_pattern_add_color_stop_rgb(g, at, c.red, c.green, c.blue);
    }
    cairo_pattern_set_extend(g, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, g);
    cairo_paint(cr);
    cairo_pattern_destroy(g);
    const auto& sc = SkyView::kStarColor;
    for (size_t i = 0; i < stars.size(); ++i) {
      const auto& depth = SpaceScene::depths[i];
      const double shift = -kWidth * SpaceScene::phase(wall, depth.periodSeconds);
      const double r = std::max(depth.size, 1.0) / 2;
      cairo_push_group(cr);
      cairo_set_source_rgb(cr, sc.red, sc.green, sc.blue);
      for (const auto& p : stars[i]) {
        for (const double copy : {0.0, double{kWidth}}) {
          cairo_arc(cr, p.x + copy + shift, p.y, r, 0, 2 * M_PI);
          cairo_fill(cr);
        }
      }
      cairo_pop_group_to_source(cr);
      cairo_paint_with_alpha(cr, depth.opacity);
    }
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  }
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_PlainCairoSky)->Unit(benchmark::kMillisecond);

}  // namespace
