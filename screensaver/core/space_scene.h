#pragma once
// The platform-free model of the saver's sky in a 1920 by 1080 reference canvas (origin top-left,
// y down): seeded star depths, fixed twinkles, meteor timing and the mascot's passes. The star field
// comes from constant seeds and its motion is placed by wall-clock seconds, so every display and
// every restart show the same sky at the same moment; only meteors and passes use a random source.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

namespace tal::screensaver {

// The published Mulberry32 generator.
struct Mulberry32 {
  uint32_t state;
  explicit constexpr Mulberry32(uint32_t seed) : state(seed) {}
  // Advances the state; a double in [0, 1).
  double next();
};

struct SpaceScene {
  static constexpr double canvasWidth = 1920;
  static constexpr double canvasHeight = 1080;

  struct StarDepth {
    int count;
    double size;           // dot diameter at a shorter side of 1080; also the smallest y
    double opacity;
    double periodSeconds;  // seconds to drift one view width to the left
    uint32_t seed;
    bool operator==(const StarDepth&) const = default;
  };
  struct Point {
    double x, y;
    bool operator==(const Point&) const = default;
  };
  struct Twinkle {
    double x, y;
    double periodSeconds;  // one fade from dim to bright; a full cycle takes twice as long
    bool operator==(const Twinkle&) const = default;
  };
  struct MirlPass {
    double durationSeconds;
    double heightShare;  // share of the view height, down from the top edge, where the pass starts
    double restSeconds;
    bool operator==(const MirlPass&) const = default;
  };

  // Farthest first: also the drawing order.
  static constexpr std::array<StarDepth, 3> depths{{
      {160, 1, 0.45, 240, 0x5EA00001},
      {70, 2, 0.65, 150, 0x5EA00002},
      {24, 3, 0.85, 90, 0x5EA00003},
  }};
  static constexpr std::array<Twinkle, 8> twinkles{{
      {1780, 110, 7},
      {1840, 420, 9},
      {110, 120, 8},
      {700, 70, 6.5},
      {1220, 90, 7.5},
      {70, 560, 8.5},
      {900, 700, 9.5},
      {1860, 640, 6},
  }};

  // A source of draws from 0 to 1; each function calls it once per number it needs, in order.
  using Random = std::function<double()>;

  static std::vector<Point> stars(const StarDepth& depth);
  // The share of the current period passed at these wall seconds, in [0, 1); 0 for a non-finite
  // time or a period that is not above 0.
  static double phase(double wallSeconds, double period);
  static double meteorDelay(const Random& random);
  static Point meteorStart(const Random& random);
  static MirlPass nextMirlPass(const Random& random);
};

}  // namespace tal::screensaver
