#include "platform/animation/layer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace platform::animation {
namespace {

double opacityAt(const Layer& l, double t) { return l.presentationAt(t).opacity; }

TEST(Animation, TimingPlacesEachCycle) {
  struct Case {
    const char* what;
    Animation animation;
    double at;  // seconds after the begin time
    std::optional<double> opacity;  // nothing: the model value shows
  };
  auto basic = [](auto&& tweak) {
    Animation a = Animation::basic("opacity", 0.0, 1.0, 10);
    tweak(a);
    return a;
  };
  const auto none = [](Animation&) {};
  const Case cases[] = {
      {"linear halfway", basic(none), 5, 0.5},
      {"not begun", basic(none), -0.01, std::nullopt},
      {"played once and removed", basic(none), 10, std::nullopt},
      {"forever wraps", basic([](Animation& a) { a.repeatCount = Animation::kForever; }), 1003, 0.3},
      {"two repeats end", basic([](Animation& a) { a.repeatCount = 2; }), 20, std::nullopt},
      {"reverses after one duration", basic([](Animation& a) { a.autoreverses = true; }), 13, 0.7},
      {"reversing cycle is twice the duration",
       basic([](Animation& a) { a.autoreverses = true; a.repeatCount = Animation::kForever; }), 21, 0.1},
      {"time offset moves the phase",
       basic([](Animation& a) { a.timeOffset = 4; a.repeatCount = Animation::kForever; }), 1, 0.5},
      {"time offset does not start it early", basic([](Animation& a) { a.timeOffset = 4; }), -1, std::nullopt},
      {"ease in and out is symmetric", basic([](Animation& a) { a.timing = TimingFunction::easeInEaseOut; }), 5, 0.5},
  };
  for (const auto& c : cases) {
    auto layer = Layer::make();
    layer->opacity = 0.25;
    layer->addAnimation(c.animation, "k", 100);
    EXPECT_NEAR(opacityAt(*layer, 100 + c.at), c.opacity.value_or(0.25), 1e-9) << c.what;
  }
}

TEST(Animation, TimingCurvesBendTheRightWay) {
  EXPECT_LT(applyTiming(TimingFunction::easeIn, 0.5), 0.4);
  EXPECT_GT(applyTiming(TimingFunction::easeOut, 0.5), 0.6);
  EXPECT_LT(applyTiming(TimingFunction::easeInEaseOut, 0.25), 0.25);
  EXPECT_GT(applyTiming(TimingFunction::easeInEaseOut, 0.75), 0.75);
  for (auto f : {TimingFunction::linear, TimingFunction::easeIn, TimingFunction::easeOut,
                 TimingFunction::easeInEaseOut}) {
    EXPECT_EQ(applyTiming(f, 0), 0);
    EXPECT_EQ(applyTiming(f, 1), 1);
  }
}

TEST(Animation, BeginTimeIsWhenAddedUnlessGiven) {
  auto layer = Layer::make();
  layer->addAnimation(Animation::basic("position.x", 0.0, -100.0, 10), "slide", 50);
  EXPECT_EQ(layer->animation("slide")->beginTime, 50);
  EXPECT_DOUBLE_EQ(layer->presentationAt(52.5).position.x, -25);
  Animation late = Animation::basic("position.x", 0.0, -100.0, 10);
  late.beginTime = 45;  // already half way
  layer->addAnimation(late, "slide", 50);  // replaces the one under the same key
  EXPECT_EQ(layer->animationKeys(), std::vector<std::string>{"slide"});
  EXPECT_DOUBLE_EQ(layer->presentationAt(50).position.x, -50);
  layer->removeAllAnimations();
  EXPECT_EQ(layer->presentationAt(50).position.x, 0);
}

TEST(Animation, KeyframesAndGroups) {
  auto layer = Layer::make();
  layer->position = {300, 40};
  Animation fade = Animation::keyframe("opacity", {0.0, 1.0, 1.0, 0.0}, {0, 0.15, 0.6, 1});
  Animation move = Animation::basic("position", Point{100, 100}, Point{0, 0}, 0);  // takes the group's duration
  Animation fall = Animation::group({move, fade}, 2);
  layer->addAnimation(fall, "fall", 10);
  struct Case {
    double at, opacity, x;
  };
  for (const Case& c : {Case{0, 0, 100}, Case{0.15, 0.5, 92.5}, Case{0.3, 1, 85}, Case{1.2, 1, 40}, Case{1.6, 0.5, 20}}) {
    const auto s = layer->presentationAt(10 + c.at);
    EXPECT_NEAR(s.opacity, c.opacity, 1e-9) << c.at;
    EXPECT_NEAR(s.position.x, c.x, 1e-9) << c.at;
    EXPECT_NEAR(s.position.y, c.x, 1e-9) << c.at;
  }
  // Finished: the model values are back.
  EXPECT_EQ(layer->presentationAt(12).position, (Point{300, 40}));
  EXPECT_EQ(layer->presentationAt(12).opacity, 1);

  // The group's timing bends its children's time.
  Animation eased = Animation::group({Animation::basic("opacity", 0.0, 1.0, 0)}, 1);
  eased.timing = TimingFunction::easeIn;
  layer->addAnimation(eased, "eased", 20);
  EXPECT_NEAR(layer->presentationAt(20.5).opacity, applyTiming(TimingFunction::easeIn, 0.5), 1e-9);
}

TEST(Animation, TransformPartsAnimateAlone) {
  auto layer = Layer::make();
  layer->transform = Transform::rotated(0.5);
  layer->addAnimation(Animation::basic("transform.translation.y", -2.0, 2.0, 4), "bob", 0.001);
  const auto s = layer->presentationAt(0.001 + 3);
  EXPECT_NEAR(s.transform.translationY, 1, 1e-9);
  EXPECT_EQ(s.transform.rotation, 0.5);
  layer->addAnimation(Animation::basic("transform.rotation.z", -0.05, 0.03, 4), "tilt", 0.001);
  EXPECT_NEAR(layer->presentationAt(0.001 + 2).transform.rotation, -0.01, 1e-9);
}

TEST(Layer, FrameFollowsTheAnchorPoint) {
  auto layer = Layer::make();
  layer->setFrame({10, 20, 100, 50});
  EXPECT_EQ(layer->position, (Point{60, 45}));
  EXPECT_EQ(layer->bounds, (Rect{0, 0, 100, 50}));
  layer->anchorPoint = {0, 0.5};
  layer->setFrame({10, 20, 100, 50});
  EXPECT_EQ(layer->position, (Point{10, 45}));
  EXPECT_EQ(layer->frame(), (Rect{10, 20, 100, 50}));
}

TEST(Layer, ConvertToRootTurnsAroundTheAnchor) {
  auto root = Layer::make();
  root->setFrame({0, 0, 400, 300});
  auto child = Layer::make();
  child->anchorPoint = {0, 0.5};
  child->bounds = {0, 0, 100, 2};
  child->position = {200, 100};
  child->transform = Transform::rotated(M_PI / 2);
  root->addSublayer(child);
  const Point tip = child->convertToRoot({100, 1}, 0);  // the far end of the bar
  EXPECT_NEAR(tip.x, 200, 1e-9);
  EXPECT_NEAR(tip.y, 200, 1e-9);
}

TEST(Layer, SublayersKeepTheirOrder) {
  auto root = Layer::make();
  auto a = Layer::make(), b = Layer::make(), c = Layer::make();
  root->addSublayer(a);
  root->addSublayer(c);
  root->insertSublayerBelow(b, c.get());
  EXPECT_EQ(root->sublayers(), (std::vector<std::shared_ptr<Layer>>{a, b, c}));
  auto other = Layer::make();
  other->addSublayer(a);  // moves it
  EXPECT_EQ(root->sublayers(), (std::vector<std::shared_ptr<Layer>>{b, c}));
  EXPECT_EQ(a->superlayer(), other.get());
  c->removeFromSuperlayer();
  EXPECT_EQ(c->superlayer(), nullptr);
  root->removeAllSublayers();
  EXPECT_TRUE(root->sublayers().empty());
  EXPECT_EQ(b->superlayer(), nullptr);
  root->addSublayer(root);  // never its own child
  EXPECT_TRUE(root->sublayers().empty());
}

}  // namespace
}  // namespace platform::animation
