#include "screensaver/view/sky_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "screensaver/core/space_scene.h"
#include "screensaver/view/saver_log.h"

namespace tal::screensaver {
namespace {

using platform::animation::Layer;
using platform::animation::Point;
using platform::animation::Size;

// Draws handed out in order; 0.5 once the script runs out.
struct Draws {
  std::shared_ptr<std::deque<double>> left = std::make_shared<std::deque<double>>();
  std::shared_ptr<int> taken = std::make_shared<int>(0);
  std::function<double()> source() {
    return [left = left, taken = taken] {
      ++*taken;
      if (left->empty()) return 0.5;
      const double v = left->front();
      left->pop_front();
      return v;
    };
  }
};

constexpr double kWall = 1'767'225'600;  // a whole hour: every depth at phase 0

class SkyViewTest : public ::testing::Test {
 protected:
  base::ManualClock clock_;
  Draws draws_;
  double now() const { return static_cast<double>(clock_.wallNanos()) / 1e9; }
  std::unique_ptr<SkyView> sky(Size size) {
    return std::make_unique<SkyView>(size, clock_, draws_.source(), SceneArt::mirl());
  }
  static size_t dots(const SkyView& v) {
    size_t n = 0;
    for (const auto& d : v.depthLayers()) n += d->sublayers().size();
    return n;
  }
};

TEST_F(SkyViewTest, BuildsTheLayersInOrderAtTheViewsScale) {
  struct Case {
    Size size;
    double dot[3], twinkle, mirl, meteorThickness, meteorLength, travel;
  };
  const Case cases[] = {
      {{1920, 1080}, {1, 2, 3}, 5, 237.6, 2, 280, 520},
      {{960, 540}, {1, 1, 1.5}, 3, 118.8, 1.5, 140, 260},
      {{1080, 1920}, {1, 2, 3}, 5, 237.6, 2, 280, 520},  // portrait: the width sets the scale
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.width);
    auto v = sky(c.size);
    v->build();
    const auto& layers = v->layer()->sublayers();
    ASSERT_EQ(layers.size(), 14u);
    EXPECT_EQ(layers[0], v->backdrop());
    EXPECT_EQ(layers[1], v->band());
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(layers[2 + i], v->depthLayers()[i]);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(layers[5 + i], v->twinkleLayers()[i]);
    EXPECT_EQ(layers[13], v->mirl());
    EXPECT_EQ(dots(*v), 508u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_DOUBLE_EQ(v->depthLayers()[i]->sublayers()[0]->bounds.width, c.dot[i]);
      EXPECT_EQ(v->depthLayers()[i]->frame(), (platform::animation::Rect{0, 0, 2 * c.size.width, c.size.height}));
    }
    EXPECT_DOUBLE_EQ(v->twinkleLayers()[0]->bounds.width, c.twinkle);
    EXPECT_NEAR(v->mirl()->bounds.width, c.mirl, 1e-9);
    EXPECT_EQ(v->mirlArt()->frame(), v->mirl()->bounds);
    EXPECT_EQ(v->mirl()->position, (Point{0.78 * c.size.width, 0.3 * c.size.height}));

    v->setAnimates(true);
    v->tick(*v->nextMeteor());
    ASSERT_NE(v->meteor(), nullptr);
    EXPECT_DOUBLE_EQ(v->meteor()->bounds.height, c.meteorThickness);
    EXPECT_NEAR(v->meteor()->bounds.width, c.meteorLength, 1e-9);
    const auto* fall = v->meteor()->animation("fall");
    ASSERT_NE(fall, nullptr);
    const auto from = std::get<Point>(fall->animations[0].fromValue);
    const auto to = std::get<Point>(fall->animations[0].toValue);
    EXPECT_NEAR(std::hypot(from.x - to.x, from.y - to.y), c.travel, 1e-9);
    EXPECT_LT(to.x, from.x);  // down and to the left
    EXPECT_LT(to.y, from.y);
  }
}

TEST_F(SkyViewTest, StarsSitAtTheirCanvasPlacesScaledAndTwiceOneWidthApart) {
  for (const Size size : {Size{1920, 1080}, Size{960, 540}}) {
    auto v = sky(size);
    v->build();
    const auto& far = v->depthLayers()[2]->sublayers();  // first star of the near depth: (1351, 452)
    const double x = 1351 / 1920.0 * size.width, y = size.height - 452 / 1080.0 * size.height;
    const double r = far[0]->bounds.width / 2;
    EXPECT_EQ(far[0]->frame().x, x - r);
    EXPECT_EQ(far[0]->frame().y, y - r);
    EXPECT_EQ(far[1]->frame().x, x + size.width - r);
    EXPECT_DOUBLE_EQ(far[0]->cornerRadius, r);
    const Point twinkle = v->twinkleLayers()[0]->position;  // (1780, 110)
    EXPECT_NEAR(twinkle.x, 1780 / 1920.0 * size.width, 1e-9);
    EXPECT_NEAR(twinkle.y, size.height - 110 / 1080.0 * size.height, 1e-9);
  }
}

TEST_F(SkyViewTest, BuildOnceAndRebuildOnlyForANewSize) {
  auto v = sky({0, 0});
  v->build();
  EXPECT_TRUE(v->isBuilt());
  EXPECT_TRUE(v->layer()->sublayers().empty());  // waits for a size
  v->setFrameSize({1920, 1080});
  ASSERT_EQ(v->layer()->sublayers().size(), 14u);
  const auto first = v->depthLayers()[0];
  v->build();
  v->setFrameSize({1920, 1080});
  EXPECT_EQ(v->depthLayers()[0], first);  // no rebuild
  EXPECT_EQ(v->layer()->sublayers().size(), 14u);
  v->setFrameSize({0, 500});  // ignored: the tree stays
  EXPECT_EQ(v->depthLayers()[0], first);
  EXPECT_EQ(v->builtFor(), (Size{1920, 1080}));

  v->setAnimates(true);
  v->setFrameSize({960, 540});
  EXPECT_NE(v->depthLayers()[0], first);
  EXPECT_EQ(v->layer()->sublayers().size(), 14u);
  EXPECT_EQ(dots(*v), 508u);
  EXPECT_NE(v->depthLayers()[0]->animation("slide"), nullptr);  // motion picked up again
  const auto* slide = v->depthLayers()[0]->animation("slide");
  EXPECT_EQ(std::get<double>(slide->toValue), -960);
}

TEST_F(SkyViewTest, MotionStartsOnceAndStopsCompletely) {
  auto v = sky({1920, 1080});
  v->setAnimates(true);  // before a tree: only the wish is kept
  EXPECT_FALSE(v->nextMeteor());
  v->build();
  ASSERT_TRUE(v->nextMeteor());
  EXPECT_DOUBLE_EQ(*v->nextMeteor(), now() + 4);
  const int drawsAfterStart = *draws_.taken;
  EXPECT_EQ(drawsAfterStart, 3);  // one pass
  v->setAnimates(true);
  EXPECT_EQ(*draws_.taken, drawsAfterStart);
  EXPECT_EQ(v->mirlArt()->animationKeys(), (std::vector<std::string>{"bob", "tilt"}));
  EXPECT_EQ(v->mirl()->animationKeys(), std::vector<std::string>{"glide"});
  v->tick(now() + 4);
  ASSERT_NE(v->meteor(), nullptr);

  v->setAnimates(false);
  EXPECT_EQ(v->meteor(), nullptr);
  EXPECT_EQ(v->layer()->sublayers().size(), 14u);
  EXPECT_FALSE(v->nextMeteor());
  EXPECT_FALSE(v->nextMirlPass());
  for (const auto& layers : {v->depthLayers(), v->twinkleLayers()}) {
    for (const auto& l : layers) EXPECT_TRUE(l->animationKeys().empty());
  }
  EXPECT_TRUE(v->mirlArt()->animationKeys().empty());
  const double t = v->mediaTime() + 30;
  EXPECT_EQ(v->mirl()->presentationAt(t).position, (Point{0.78 * 1920, 0.3 * 1080}));
  v->tick(now() + 100);  // still: nothing launches
  EXPECT_EQ(v->meteor(), nullptr);
}

TEST_F(SkyViewTest, ADueTickLaunchesExactlyOneMeteorBelowMirl) {
  auto v = sky({1920, 1080});
  v->build();
  v->setAnimates(true);
  const double due = *v->nextMeteor();
  v->tick(due - 1);
  EXPECT_EQ(v->meteor(), nullptr);
  *draws_.left = {1, 0, 1};  // start at the right and high, then the longest delay
  v->tick(due + 30);  // long overdue: still one
  ASSERT_NE(v->meteor(), nullptr);
  const auto& layers = v->layer()->sublayers();
  ASSERT_EQ(layers.size(), 15u);
  EXPECT_EQ(layers[13], v->meteor());
  EXPECT_EQ(layers[14], v->mirl());
  EXPECT_DOUBLE_EQ(*v->nextMeteor(), due + 30 + 16);
  const auto first = v->meteor();
  const double t = v->mediaTime();
  // Starts at the canvas point (1824, 54), fades in and is gone after 0.9 s.
  const auto start = first->presentationAt(t);
  EXPECT_NEAR(start.position.x, 1824, 1e-9);
  EXPECT_NEAR(start.position.y, 1080 - 54, 1e-9);
  EXPECT_EQ(start.opacity, 0);
  EXPECT_GT(first->presentationAt(t + 0.4).opacity, 0.99);
  EXPECT_EQ(first->presentationAt(t + 0.91).opacity, 0);
  v->tick(due + 30 + 16);
  EXPECT_NE(v->meteor(), first);
  EXPECT_EQ(v->layer()->sublayers().size(), 15u);  // the previous one is gone
}

TEST_F(SkyViewTest, MirlGlidesFromAFifthAcrossAndRestsBetweenPasses) {
  auto v = sky({1920, 1080});
  v->build();
  *draws_.left = {0, 0.5, 1};  // 55 s across at 0.47 of the height, then 30 s of rest
  v->setAnimates(true);
  const double m = v->mirl()->bounds.width;
  const double t = v->mediaTime();
  const Point from{-m, 0.53 * 1080}, to{1920 + m, 0.53 * 1080 + 0.06 * 1080};
  const auto at = v->mirl()->presentationAt(t).position;
  EXPECT_NEAR(at.x, from.x + 0.2 * (to.x - from.x), 1e-6);
  EXPECT_NEAR(at.y, from.y + 0.2 * (to.y - from.y), 1e-6);
  EXPECT_EQ(v->mirl()->position, to);  // waits there once the pass is over
  EXPECT_EQ(v->mirl()->presentationAt(t + 44).position, to);
  EXPECT_DOUBLE_EQ(*v->nextMirlPass(), now() + 55 - 11 + 30);
  *draws_.left = {1, 0, 0};
  v->tick(*v->nextMirlPass());
  EXPECT_NEAR(v->mirl()->presentationAt(v->mediaTime()).position.x, -m, 1e-6);  // a new pass from the left
}

TEST_F(SkyViewTest, SkiesStartedApartAgreeAtOneWallTime) {
  clock_.setWall(static_cast<int64_t>((kWall + 12'345.6) * 1e9));
  auto a = sky({1920, 1080});
  a->build();
  a->setAnimates(true);
  clock_.advance(37'300'000'000);
  auto b = sky({1920, 1080});
  b->build();
  b->setAnimates(true);
  clock_.advance(5'000'000'000);
  const double t = a->mediaTime();
  const double wall = now();
  for (size_t i = 0; i < 3; ++i) {
    const double x = a->depthLayers()[i]->presentationAt(t).position.x;
    // Wall seconds near 1.8e9 carry about 2e-7 s of rounding: agreement to a ten-thousandth of a point.
    EXPECT_NEAR(x, b->depthLayers()[i]->presentationAt(t).position.x, 1e-4);
    EXPECT_NEAR(x, -1920 * SpaceScene::phase(wall, SpaceScene::depths[i].periodSeconds), 1e-4);
  }
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(a->twinkleLayers()[i]->presentationAt(t).opacity, b->twinkleLayers()[i]->presentationAt(t).opacity,
                1e-6);
  }
  // A star stands where the scene and the drift put it, in root coordinates.
  const auto& star = a->depthLayers()[2]->sublayers()[0];
  const Point p = star->convertToRoot({star->bounds.width / 2, star->bounds.height / 2}, t);
  EXPECT_NEAR(p.x, 1351 - 1920 * SpaceScene::phase(wall, 90), 1e-4);
  EXPECT_NEAR(p.y, 1080 - 452, 1e-9);
}

TEST_F(SkyViewTest, ReleaseTearsDownOnlyWhatWasBuilt) {
  auto never = sky({1920, 1080});
  never->setAnimates(true);
  never->release();
  EXPECT_FALSE(never->animates());
  EXPECT_FALSE(never->isBuilt());
  EXPECT_TRUE(never->layer()->sublayers().empty());

  auto v = sky({1920, 1080});
  v->build();
  v->setAnimates(true);
  v->release();
  EXPECT_FALSE(v->animates());
  EXPECT_FALSE(v->isBuilt());
  EXPECT_TRUE(v->layer()->sublayers().empty());
  EXPECT_TRUE(v->depthLayers().empty());
  EXPECT_EQ(v->builtFor(), (Size{0, 0}));
  EXPECT_EQ(v->layer()->backgroundColor, SkyView::kRootBackground);
  v->build();  // builds again after a release
  EXPECT_EQ(v->layer()->sublayers().size(), 14u);
}

TEST_F(SkyViewTest, AMissingPictureIsLoggedAndLeavesMirlEmpty) {
  std::vector<std::string> lines;
  SaverLog::setSink([&](SaverLog::Level level, std::string_view l) {
    EXPECT_EQ(level, SaverLog::Level::error);
    lines.emplace_back(l);
  });
  const auto dir = std::filesystem::temp_directory_path() / ("saver_art_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "broken.png") << "not a picture";
  EXPECT_EQ(SceneArt::image("mirl-jetpack-glide", "webp", dir.string()), nullptr);
  EXPECT_EQ(SceneArt::image("broken", "png", dir.string()), nullptr);  // there, but no picture: no line
  std::filesystem::remove_all(dir);
  EXPECT_EQ(lines, std::vector<std::string>{"saver.art: missing=mirl-jetpack-glide"});
  SaverLog::setSink(nullptr);

  SkyView v({1920, 1080}, clock_, draws_.source(), nullptr);
  v.build();
  EXPECT_EQ(v.mirlArt()->contents, nullptr);
  EXPECT_EQ(v.mirlArt()->superlayer(), v.mirl().get());
  EXPECT_EQ(v.layer()->sublayers().size(), 14u);
  // The shipped pictures are found beside the program.
  ASSERT_NE(SceneArt::mirl(), nullptr);
  EXPECT_GT(SceneArt::mirl()->width, 0);
  ASSERT_NE(SceneArt::wordmark(), nullptr);
  EXPECT_EQ(v.hitTest({10, 10}), nullptr);
}

}  // namespace
}  // namespace tal::screensaver
