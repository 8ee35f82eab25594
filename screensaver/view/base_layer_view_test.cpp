#include "screensaver/view/base_layer_view.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <deque>

#include "platform/animation/text.h"

namespace tal::screensaver {
namespace {

using platform::animation::Size;

// 2026-01-01 13:47:00 UTC; the tests run with TZ=UTC.
constexpr int64_t kWallNanos = (1'767'225'600LL + 13 * 3600 + 47 * 60) * 1'000'000'000LL;

class BaseLayerViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  base::ManualClock clock_{base::ManualClock::kDefaultStart, kWallNanos};
  std::deque<double> draws_;
  double now() const { return static_cast<double>(clock_.wallNanos()) / 1e9; }
  std::unique_ptr<BaseLayerView> view(Size size, std::shared_ptr<const SceneArt::Image> wordmark) {
    return std::make_unique<BaseLayerView>(size, clock_, [this] {
      if (draws_.empty()) return 0.5;
      const double v = draws_.front();
      draws_.pop_front();
      return v;
    }, nullptr, std::move(wordmark));
  }
};

TEST_F(BaseLayerViewTest, ClockBlockIsCentredAtTheViewsScale) {
  auto wordmark = std::make_shared<SceneArt::Image>();
  wordmark->width = 400;
  wordmark->height = 100;
  wordmark->pixels.assign(40'000, 0xFFFFFFFFu);
  struct Case {
    Size size;
    std::shared_ptr<const SceneArt::Image> picture;
    double font, wordmarkHeight, wordmarkWidth, gap;
  };
  const Case cases[] = {
      {{1920, 1080}, wordmark, 216, 54, 216, 32.4},
      {{1920, 1080}, nullptr, 216, 54, 172.8, 32.4},  // no picture: 3.2 wide for 1 high
      {{960, 540}, wordmark, 108, 27, 108, 16.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.width);
    auto v = view(c.size, c.picture);
    EXPECT_EQ(v->shownTime(), "13:47");  // shown at once
    EXPECT_TRUE(v->needsLayout());
    v->layout();
    EXPECT_DOUBLE_EQ(v->clockLabel()->text->style.size, c.font);
    EXPECT_DOUBLE_EQ(v->fontsSizedFor(), std::min(c.size.width, c.size.height));
    const auto clock = v->clockLabel()->frame();
    const auto mark = v->wordmark()->frame();
    const double labelHeight = std::ceil(platform::animation::measureText("13:47", v->clockLabel()->text->style, 0).height);
    EXPECT_EQ(clock.height, labelHeight);
    EXPECT_DOUBLE_EQ(clock.width, 0.9 * c.size.width);
    EXPECT_DOUBLE_EQ(clock.x + clock.width / 2, c.size.width / 2);
    EXPECT_NEAR(mark.height, c.wordmarkHeight, 1e-9);
    EXPECT_NEAR(mark.width, c.wordmarkWidth, 1e-9);
    EXPECT_NEAR(mark.x + mark.width / 2, c.size.width / 2, 1e-9);
    EXPECT_NEAR(clock.y - (mark.y + mark.height), c.gap, 1e-9);
    // The whole block is centred vertically.
    EXPECT_NEAR((clock.y + clock.height + mark.y) / 2, c.size.height / 2, 1e-9);
  }
}

TEST_F(BaseLayerViewTest, TheBlockMovesOnlyWhenTheMinuteChanges) {
  auto v = view({1920, 1080}, nullptr);
  EXPECT_EQ(v->drift(), (Size{0, 0}));  // the first time shown keeps the block still
  v->layout();
  const auto rest = v->clockLabel()->frame();
  v->tick(now() + 30);  // same minute
  EXPECT_FALSE(v->needsLayout());
  EXPECT_EQ(v->drift(), (Size{0, 0}));
  draws_ = {0, 1};
  v->tick(now() + 60);
  EXPECT_EQ(v->shownTime(), "13:48");
  EXPECT_TRUE(v->needsLayout());
  EXPECT_DOUBLE_EQ(v->drift().width, -21.6);
  EXPECT_DOUBLE_EQ(v->drift().height, 21.6);
  v->layoutIfNeeded();
  EXPECT_DOUBLE_EQ(v->clockLabel()->frame().x, rest.x - 21.6);
  EXPECT_DOUBLE_EQ(v->clockLabel()->frame().y, rest.y + 21.6);
  draws_ = {0.75, 0.25};
  v->tick(now() + 120);
  EXPECT_DOUBLE_EQ(v->drift().width, 10.8);
  EXPECT_DOUBLE_EQ(v->drift().height, -10.8);

  // On a small view the range is at least 4 points each way.
  auto small = view({150, 100}, nullptr);
  draws_ = {1, 0};
  small->tick(now() + 60);
  EXPECT_EQ(small->drift(), (Size{4, -4}));
}

TEST_F(BaseLayerViewTest, AViewWithoutAreaLaysOutNothing) {
  for (const Size size : {Size{0, 1080}, Size{1920, 0}}) {
    auto v = view(size, nullptr);
    v->layout();
    EXPECT_EQ(v->fontsSizedFor(), 0);
    EXPECT_EQ(v->clockLabel()->text->style.size, 0);
    EXPECT_EQ(v->clockLabel()->frame(), (platform::animation::Rect{}));
    EXPECT_EQ(v->wordmark()->frame(), (platform::animation::Rect{}));
  }
}

TEST_F(BaseLayerViewTest, ResizingRelaysAndResizesTheSky) {
  auto v = view({1920, 1080}, nullptr);
  v->sky().build();
  v->layout();
  v->setFrameSize({960, 540});
  EXPECT_TRUE(v->needsLayout());
  EXPECT_EQ(v->sky().builtFor(), (Size{960, 540}));
  v->layout();
  EXPECT_DOUBLE_EQ(v->clockLabel()->text->style.size, 108);
  EXPECT_EQ(v->layer()->sublayers().front(), v->sky().layer());  // the sky stays at the bottom
  EXPECT_EQ(v->hitTest({100, 100}), nullptr);
}

TEST_F(BaseLayerViewTest, TheClockIsTwentyFourHourWhateverTheLocale) {
  const char* before = std::setlocale(LC_ALL, nullptr);
  const std::string saved = before ? before : "C";
  for (const char* locale : {"en_US.UTF-8", "en_US", "C"}) {
    std::setlocale(LC_ALL, locale);
    ::setenv("LC_TIME", locale, 1);
    EXPECT_EQ(BaseLayerView::formatClock(1'767'225'600.0 + 23 * 3600 + 5 * 60 + 59.9), "23:05") << locale;
    EXPECT_EQ(BaseLayerView::formatClock(1'767'225'600.0 + 7 * 60), "00:07") << locale;
  }
  ::unsetenv("LC_TIME");
  std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
}  // namespace tal::screensaver
