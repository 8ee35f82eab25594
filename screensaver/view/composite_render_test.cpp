// The whole base picture drawn to PNG and read back by readers of its own: PIL for colours and a
// star, Tesseract for the clock and the card's headline.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cmath>
#include <deque>
#include <cstdlib>
#include <filesystem>

#include "platform/animation/cairo_renderer.h"
#include "platform/text/tesseract_recognizer.h"
#include "screensaver/core/space_scene.h"
#include "screensaver/view/base_layer_view.h"
#include "screensaver/view/fix_it_card_view.h"

namespace tal::screensaver {
namespace {

using platform::animation::Layer;
using platform::animation::Point;
using platform::animation::Rect;
using platform::animation::Size;

constexpr double kWall = 1'767'225'600.0 + 13 * 3600 + 47 * 60 + 12.5;  // 2026-01-01 13:47:12.5 UTC

bool inside(Point p, const Rect& r, double margin) {
  return p.x >= r.x - margin && p.x <= r.x + r.width + margin && p.y >= r.y - margin && p.y <= r.y + r.height + margin;
}

std::string recognizedText(const std::string& png) {
  platform::text::TesseractRecognizer recognizer;
  auto image = recognizer.loadImage(png);
  if (!image) return "<no image>";
  auto lines = recognizer.recognize(*image);
  if (!lines) return "<" + lines.error().description() + ">";
  std::string all;
  for (const auto& l : *lines) all += l.text + "\n";
  return all;
}

class CompositeRender : public ::testing::TestWithParam<Size> {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) GTEST_SKIP() << "python3-pil is not installed";
  }
  std::filesystem::path dir_ = std::filesystem::temp_directory_path() / ("saver_render_" + std::to_string(::getpid()));
};

TEST_P(CompositeRender, SkyClockAndCardReadBack) {
  const Size size = GetParam();
  base::ManualClock clock(base::ManualClock::kDefaultStart, static_cast<int64_t>(kWall * 1e9));
  // Mirl passes low on the screen, away from the stars checked below.
  std::deque<double> draws{0.5, 1, 0.5};
  auto random = [&draws] {
    if (draws.empty()) return 0.5;
    const double v = draws.front();
    draws.pop_front();
    return v;
  };
  BaseLayerView base(size, clock, random);
  FixItCardView card(size, random);
  base.sky().build();
  base.sky().setAnimates(true);
  base.layoutIfNeeded();
  card.setProblem(SaverProblem::reconnect);
  card.layoutIfNeeded();

  auto root = Layer::make();
  root->setFrame({0, 0, size.width, size.height});
  root->addSublayer(base.layer());
  root->addSublayer(card.layer());
  const double t = base.sky().mediaTime() + 0.25;
  const double wall = kWall + 0.25;

  // A star of the near depth where the scene and the drift put it, clear of everything drawn over it.
  const auto& sky = base.sky();
  std::vector<Rect> covers = {base.clockLabel()->frame(), base.wordmark()->frame(), card.box()->frame()};
  const auto mirl = sky.mirl()->presentationAt(t);
  covers.push_back({mirl.position.x - mirl.bounds.width / 2, mirl.position.y - mirl.bounds.height / 2,
                    mirl.bounds.width, mirl.bounds.height});
  for (const auto& tw : sky.twinkleLayers()) covers.push_back(tw->frame());
  const double drift = -size.width * SpaceScene::phase(wall, SpaceScene::depths[2].periodSeconds);
  std::optional<Point> star;
  for (const auto& canvas : SpaceScene::stars(SpaceScene::depths[2])) {
    Point p{canvas.x / 1920 * size.width + drift, size.height - canvas.y / 1080 * size.height};
    if (p.x < 0) p.x += size.width;
    if (p.x < 4 || p.x > size.width - 4 || p.y < 4 || p.y > size.height - 4) continue;
    if (std::none_of(covers.begin(), covers.end(), [&](const Rect& r) { return inside(p, r, 12); })) {
      star = p;
      break;
    }
  }
  ASSERT_TRUE(star);
  // The same place through the layer tree.
  bool found = false;
  for (const auto& dot : sky.depthLayers()[2]->sublayers()) {
    const Point c = dot->convertToRoot({dot->bounds.width / 2, dot->bounds.height / 2}, t);
    found |= std::abs(c.x - star->x) < 1e-6 && std::abs(c.y - star->y) < 1e-6;
  }
  EXPECT_TRUE(found);

  std::filesystem::create_directories(dir_);
  const auto png = (dir_ / "saver.png").string();
  ASSERT_TRUE(platform::animation::CairoRenderer::writePng(*root, t, png).has_value());

  // PIL: the picture's size, the backdrop's top colour (in the corner the glow band leaves out), and a bright dot at the star (y down there).
  const int sx = static_cast<int>(std::lround(star->x)), sy = static_cast<int>(std::lround(size.height - star->y));
  const std::string script = fmt::format(
      "/usr/bin/python3 -c \"\n"
      "from PIL import Image\n"
      "im = Image.open('{}').convert('RGB')\n"
      "assert im.size == ({}, {}), im.size\n"
      "top = im.getpixel((1, 0))\n"
      "assert all(abs(a - b) <= 2 for a, b in zip(top, (4, 7, 11))), top\n"
      "best = max(sum(im.getpixel(({} + dx, {} + dy))) for dx in (-2, -1, 0, 1) for dy in (-2, -1, 0, 1))\n"
      "assert best > 300, best\n"
      "dark = sum(im.getpixel(({}, {})))\n"
      "assert dark < 90, dark\n"
      "\"",
      png, size.width, size.height, sx, sy, sx, std::max(0, sy - 9));
  EXPECT_EQ(std::system(script.c_str()), 0) << "star at " << sx << "," << sy;

  const std::string text = recognizedText(png);
  // The hairline strokes of the lightest face at 216 points can pick up a stray mark ("13:4/7"):
  // the clock is compared by its digits and colon.
  std::string clockChars;
  for (const char ch : text) {
    if ((ch >= '0' && ch <= '9') || ch == ':' || ch == '\n') clockChars += ch;
  }
  EXPECT_NE(clockChars.find("13:47"), std::string::npos) << text;
  EXPECT_NE(text.find("This screen saver was signed out"), std::string::npos) << text;
  std::filesystem::remove_all(dir_);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CompositeRender, ::testing::Values(Size{1920, 1080}, Size{960, 540}),
                         [](const auto& param) { return std::to_string(static_cast<int>(param.param.width)); });

}  // namespace
}  // namespace tal::screensaver
