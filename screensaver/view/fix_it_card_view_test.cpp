#include "screensaver/view/fix_it_card_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>

#include "platform/animation/text.h"

namespace tal::screensaver {
namespace {

using platform::animation::Rect;
using platform::animation::Size;

constexpr double kNoon = 1'767'225'600.0 + 12 * 3600;  // 2026-01-01 12:00:00 UTC

class FixItCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  std::deque<double> draws_;
  std::unique_ptr<FixItCardView> card(Size size) {
    return std::make_unique<FixItCardView>(size, [this] {
      if (draws_.empty()) return 0.5;
      const double v = draws_.front();
      draws_.pop_front();
      return v;
    });
  }
};

TEST_F(FixItCardTest, LaysOutTheWorkedExample) {
  struct Case {
    Size size;
    double headlineFont, fixFont, radius, inset, textWidth, gap, margin, amplitude;
  };
  const Case cases[] = {
      {{1920, 1080}, 28.08, 20.52, 15.12, 30.24, 745.92, 10.8, 48.6, 12.96},
      {{296, 184}, 8, 7, 2.576, 5.152, 114.016, 1.84, 8.28, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size.width);
    auto v = card(c.size);
    v->setProblem(SaverProblem::offline);
    v->layout();
    const auto& headline = *v->headlineLabel()->text;
    const auto& fix = *v->fixLabel()->text;
    EXPECT_NEAR(headline.style.size, c.headlineFont, 1e-9);
    EXPECT_NEAR(fix.style.size, c.fixFont, 1e-9);
    EXPECT_NEAR(v->box()->cornerRadius, c.radius, 1e-9);
    const Rect box = v->box()->frame(), h = v->headlineLabel()->frame(), f = v->fixLabel()->frame();
    EXPECT_NEAR(box.x, c.margin, 1e-9);
    EXPECT_NEAR(box.y, c.margin, 1e-9);
    EXPECT_NEAR(f.x, c.inset, 1e-9);
    EXPECT_NEAR(f.y, c.inset, 1e-9);
    EXPECT_NEAR(h.y - (f.y + f.height), c.gap, 1e-9);
    EXPECT_LE(h.width, std::ceil(c.textWidth));
    EXPECT_EQ(h.width, f.width);
    EXPECT_NEAR(box.width, h.width + 2 * c.inset, 1e-9);
    EXPECT_NEAR(box.height, c.gap + h.height + f.height + 2 * c.inset, 1e-9);
    EXPECT_EQ(f.height, std::ceil(platform::animation::measureText(fix.string, fix.style, std::max(1.0, c.textWidth)).height));

    v->tick(kNoon);
    draws_ = {1, 1};
    v->tick(kNoon + 60);
    EXPECT_NEAR(v->drift().width, c.amplitude, 1e-9);
    EXPECT_NEAR(v->drift().height, c.amplitude, 1e-9);
    v->layout();
    EXPECT_NEAR(v->box()->frame().x, c.margin + c.amplitude, 1e-9);
  }
}

TEST_F(FixItCardTest, ProblemShowsHidesAndRequestsLayoutOnlyOnChange) {
  auto v = card({1920, 1080});
  EXPECT_TRUE(v->isHidden());
  v->layout();
  v->setProblem(std::nullopt);  // no change
  EXPECT_FALSE(v->needsLayout());
  v->setProblem(SaverProblem::reconnect);
  EXPECT_FALSE(v->isHidden());
  EXPECT_EQ(v->headlineLabel()->text->string, "This screen saver was signed out");
  EXPECT_TRUE(v->needsLayout());
  v->layout();
  v->setProblem(SaverProblem::reconnect);
  EXPECT_FALSE(v->needsLayout());
  v->setProblem(std::nullopt);
  EXPECT_TRUE(v->isHidden());
  EXPECT_EQ(v->headlineLabel()->text->string, "");
  EXPECT_EQ(v->fixLabel()->text->string, "");
  EXPECT_TRUE(v->needsLayout());
  EXPECT_EQ(v->hitTest({60, 60}), nullptr);
}

TEST_F(FixItCardTest, DriftWaitsForANewMinuteAndStaysWithinTheAmplitude) {
  auto v = card({1920, 1080});
  v->tick(kNoon + 5);
  EXPECT_EQ(v->shownMinute(), 0);
  EXPECT_EQ(v->drift(), (Size{0, 0}));
  v->layout();
  v->tick(kNoon + 59);
  EXPECT_FALSE(v->needsLayout());
  int minute = 0;
  for (const double u : {0.0, 0.3, 1.0, -2.0, 7.0, std::nan("")}) {
    draws_ = {u, u};
    v->tick(kNoon + 60 * ++minute);
    EXPECT_TRUE(v->needsLayout());
    EXPECT_GE(v->drift().width, 0) << u;
    EXPECT_LE(v->drift().width, 12.96) << u;
    EXPECT_GE(v->drift().height, 0) << u;
    EXPECT_LE(v->drift().height, 12.96) << u;
    v->layout();
  }
}

TEST_F(FixItCardTest, AViewWithoutAreaLaysOutNothing) {
  for (const Size size : {Size{0, 1080}, Size{1920, 0}}) {
    auto v = card(size);
    v->setProblem(SaverProblem::setup);
    v->layout();
    EXPECT_EQ(v->fontsSizedFor(), 0);
    EXPECT_EQ(v->box()->frame(), (Rect{}));
  }
}

TEST_F(FixItCardTest, ALongFixWrapsAndTheBoxGrowsUpward) {
  auto wide = card({1920, 1080});
  auto narrow = card({620, 1080});  // 0.42 of the width leaves about 226 points for text
  for (auto* v : {wide.get(), narrow.get()}) {
    v->setProblem(SaverProblem::reconnect);
    v->layout();
  }
  const double t = 0.42 * 620 - 2 * 0.028 * 620;
  const Rect f = narrow->fixLabel()->frame();
  const double oneLine = std::ceil(
      platform::animation::measureText("Open", narrow->fixLabel()->text->style, 0).height);
  EXPECT_LE(f.width, std::ceil(t));
  EXPECT_GE(f.height, 2 * oneLine - 1);  // wrapped
  EXPECT_NEAR(wide->fixLabel()->frame().height,
              std::ceil(platform::animation::measureText("Open", wide->fixLabel()->text->style, 0).height), 1);
  // The box keeps its bottom edge and grows upward; the headline rides on top of the fix.
  const Rect box = narrow->box()->frame();
  EXPECT_NEAR(box.y, 0.045 * 620, 1e-9);
  const Rect h = narrow->headlineLabel()->frame();
  EXPECT_NEAR(h.y, f.y + f.height + 0.01 * 620, 1e-9);
  EXPECT_NEAR(box.height, h.y + h.height + 0.028 * 620, 1e-9);
}

}  // namespace
}  // namespace tal::screensaver
