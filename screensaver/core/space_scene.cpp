#include "screensaver/core/space_scene.h"

#include <cmath>

namespace tal::screensaver {

double Mulberry32::next() {
  state += 0x6D2B79F5u;
  uint32_t t = (state ^ (state >> 15)) * (state | 1u);
  t ^= t + ((t ^ (t >> 7)) * (t | 61u));
  t ^= t >> 14;
  return static_cast<double>(t) / 4294967296.0;
}

std::vector<SpaceScene::Point> SpaceScene::stars(const StarDepth& depth) {
  std::vector<Point> out;
  if (depth.count <= 0) return out;
  out.reserve(static_cast<size_t>(depth.count));
  Mulberry32 rng(depth.seed);
  for (int i = 0; i < depth.count; ++i) {
    const double x = std::floor(rng.next() * canvasWidth);
    const double y = std::floor(rng.next() * (canvasHeight - depth.size)) + depth.size;
    out.push_back({x, y});
  }
  return out;
}

double SpaceScene::phase(double wallSeconds, double period) {
  if (!std::isfinite(wallSeconds) || !(period > 0)) return 0;
  double r = std::fmod(wallSeconds, period);
  if (r < 0) r += period;
  const double p = r / period;
  // A tiny negative remainder plus the period can round up to the period itself.
  return p < 1 ? p : 0;
}

namespace {
double unit(const SpaceScene::Random& random) {
  const double u = random();
  if (!std::isfinite(u) || u < 0) return 0;
  return u > 1 ? 1 : u;
}
}  // namespace

double SpaceScene::meteorDelay(const Random& random) { return 7 + 9 * unit(random); }

SpaceScene::Point SpaceScene::meteorStart(const Random& random) {
  const double u1 = unit(random);
  const double u2 = unit(random);
  return {(0.4 + 0.55 * u1) * canvasWidth, (0.05 + 0.35 * u2) * canvasHeight};
}

SpaceScene::MirlPass SpaceScene::nextMirlPass(const Random& random) {
  const double u1 = unit(random);
  const double u2 = unit(random);
  const double u3 = unit(random);
  return {55 + 25 * u1, 0.22 + 0.5 * u2, 8 + 22 * u3};
}

}  // namespace tal::screensaver
