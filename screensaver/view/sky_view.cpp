#include "screensaver/view/sky_view.h"

#include <algorithm>
#include <cmath>

#include "screensaver/core/space_scene.h"

namespace tal::screensaver {

using platform::animation::Animation;
using platform::animation::Gradient;
using platform::animation::Point;
using platform::animation::Rect;
using platform::animation::TimingFunction;
using platform::animation::Transform;

SkyView::SkyView(Size frame, const base::Clock& clock, std::function<double()> random,
                 std::shared_ptr<const SceneArt::Image> mirlPicture)
    : clock_(clock),
      random_(std::move(random)),
      size_(frame),
      root_(Layer::make()),
      backdrop_(Layer::make()),
      band_(Layer::make()),
      mirl_(Layer::make()),
      mirlArt_(Layer::make()) {
  root_->setFrame({0, 0, frame.width, frame.height});
  root_->masksToBounds = true;
  root_->backgroundColor = kRootBackground;
  mirlArt_->contents = std::move(mirlPicture);
  mirlArt_->contentsGravity = platform::animation::ContentsGravity::resizeAspect;
  mirl_->addSublayer(mirlArt_);
}

double SkyView::wallSeconds() const { return static_cast<double>(clock_.wallNanos()) / 1e9; }
double SkyView::mediaTime() const { return static_cast<double>(clock_.monotonicNanos()) / 1e9; }
double SkyView::scale() const { return std::min(builtFor_.width, builtFor_.height) / 1080; }

Point SkyView::place(double x, double y) const {
  return {x / SpaceScene::canvasWidth * builtFor_.width, builtFor_.height - y / SpaceScene::canvasHeight * builtFor_.height};
}

void SkyView::setFrameSize(Size size) {
  size_ = size;
  root_->setFrame({0, 0, size.width, size.height});
  if (isBuilt_) rebuild(size);
}

void SkyView::build() {
  if (isBuilt_) return;
  isBuilt_ = true;
  builtFor_ = {};
  rebuild(size_);
}

void SkyView::setAnimates(bool on) {
  if (on == animates_) return;
  animates_ = on;
  if (on) startMotion(); else stopMotion();
}

void SkyView::rebuild(Size size) {
  const double w = size.width, h = size.height;
  if (!isBuilt_ || !(w > 0) || !(h > 0) || size == builtFor_) return;
  builtFor_ = size;
  const bool restart = animates_;
  if (restart) stopMotion();

  root_->removeAllSublayers();
  meteor_.reset();

  backdrop_->setFrame({0, 0, w, h});
  backdrop_->gradient = Gradient{Gradient::Type::axial,
                                 {kRootBackground, kBackdropMiddle, kBackdropBottom},
                                 {0, 0.55, 1},
                                 {0.5, 1},
                                 {0.5, 0}};
  root_->addSublayer(backdrop_);

  band_->gradient = Gradient{Gradient::Type::radial, {kBandGlow, Color::clear()}, {}, {0.5, 0.5}, {1, 1}};
  band_->bounds = {0, 0, 1.25 * w, 0.83 * h};
  band_->position = {0.5 * w, 0.84 * h};
  band_->transform = Transform::rotated(0.24434609527920614);
  root_->addSublayer(band_);

  depthLayers_.clear();
  for (size_t i = 0; i < SpaceScene::depths.size(); ++i) {
    depthLayers_.push_back(makeDepth(i, size));
    root_->addSublayer(depthLayers_.back());
  }

  const double s = scale();
  twinkleLayers_.clear();
  for (const auto& twinkle : SpaceScene::twinkles) {
    const double d = std::max(5 * s, 3.0);
    auto layer = Layer::make();
    layer->bounds = {0, 0, d, d};
    layer->position = place(twinkle.x, twinkle.y);
    layer->cornerRadius = d / 2;
    layer->backgroundColor = kStarCore;
    layer->shadowColor = kStarGlow;
    layer->shadowOpacity = 0.42;
    layer->shadowRadius = 5 * s;
    layer->shadowOffset = {0, 0};
    layer->shadowEllipse = Rect{0, 0, d, d};
    layer->opacity = 0.6;
    root_->addSublayer(layer);
    twinkleLayers_.push_back(std::move(layer));
  }

  const double m = 0.22 * std::min(w, h);
  mirl_->bounds = {0, 0, m, m};
  mirlArt_->setFrame(mirl_->bounds);
  mirl_->position = {0.78 * w, 0.3 * h};
  root_->addSublayer(mirl_);

  if (restart) startMotion();
}

std::shared_ptr<SkyView::Layer> SkyView::makeDepth(size_t index, Size size) const {
  const auto& depth = SpaceScene::depths[index];
  auto layer = Layer::make();
  layer->anchorPoint = {0, 0};
  layer->setFrame({0, 0, 2 * size.width, size.height});
  layer->opacity = depth.opacity;
  const double e = std::max(scale() * depth.size, 1.0);
  const double r = e / 2;
  for (const auto& star : SpaceScene::stars(depth)) {
    const Point p = place(star.x, star.y);
    for (const double shift : {0.0, size.width}) {
      auto dot = Layer::make();
      dot->setFrame({p.x + shift - r, p.y - r, e, e});
      dot->cornerRadius = r;
      dot->backgroundColor = kStarColor;
      layer->addSublayer(dot);
    }
  }
  return layer;
}

void SkyView::startMotion() {
  if (builtFor_.width == 0 && builtFor_.height == 0) return;
  const double t = wallSeconds();
  const double media = mediaTime();
  const double W = builtFor_.width, H = builtFor_.height;

  for (size_t i = 0; i < depthLayers_.size() && i < SpaceScene::depths.size(); ++i) {
    const double period = SpaceScene::depths[i].periodSeconds;
    Animation slide = Animation::basic("position.x", 0.0, -W, period);
    slide.repeatCount = Animation::kForever;
    slide.timeOffset = period * SpaceScene::phase(t, period);
    depthLayers_[i]->addAnimation(slide, "slide", media);
  }
  for (size_t i = 0; i < twinkleLayers_.size() && i < SpaceScene::twinkles.size(); ++i) {
    const double p = SpaceScene::twinkles[i].periodSeconds;
    Animation twinkle = Animation::basic("opacity", 0.3, 0.95, p);
    twinkle.autoreverses = true;
    twinkle.repeatCount = Animation::kForever;
    twinkle.timing = TimingFunction::easeInEaseOut;
    twinkle.timeOffset = 2 * p * SpaceScene::phase(t, 2 * p);
    twinkleLayers_[i]->addAnimation(twinkle, "twinkle", media);
  }
  Animation bob = Animation::basic("transform.translation.y", -0.012 * H, 0.012 * H, 3.6);
  Animation tilt = Animation::basic("transform.rotation.z", -0.05, 0.03, 5.2);
  for (Animation* a : {&bob, &tilt}) {
    a->autoreverses = true;
    a->repeatCount = Animation::kForever;
    a->timing = TimingFunction::easeInEaseOut;
  }
  mirlArt_->addAnimation(bob, "bob", media);
  mirlArt_->addAnimation(tilt, "tilt", media);

  startMirlPass(t, 0.2);
  nextMeteor_ = t + 4;
}

void SkyView::stopMotion() {
  nextMeteor_.reset();
  nextMirlPass_.reset();
  for (const auto& l : depthLayers_) l->removeAllAnimations();
  for (const auto& l : twinkleLayers_) l->removeAllAnimations();
  mirl_->removeAllAnimations();
  mirlArt_->removeAllAnimations();
  if (meteor_) meteor_->removeFromSuperlayer();
  meteor_.reset();
  mirl_->position = {0.78 * builtFor_.width, 0.3 * builtFor_.height};
}

void SkyView::tick(double now) {
  if (!animates_) return;
  if (nextMeteor_ && now >= *nextMeteor_) {
    launchMeteor();
    nextMeteor_ = now + SpaceScene::meteorDelay(random_);
  }
  if (nextMirlPass_ && now >= *nextMirlPass_) startMirlPass(now, 0);
}

void SkyView::launchMeteor() {
  if (meteor_) meteor_->removeFromSuperlayer();
  const double s = scale();
  const auto start = SpaceScene::meteorStart(random_);
  const Point p0 = place(start.x, start.y);

  auto meteor = Layer::make();
  meteor->gradient = Gradient{Gradient::Type::axial, {kMeteorHead, Color::clear()}, {}, {0, 0.5}, {1, 0.5}};
  const double k = std::max(2 * s, 1.5);
  const double length = 280 * s;
  meteor->bounds = {0, 0, length, k};
  meteor->cornerRadius = k / 2;
  meteor->anchorPoint = {0, 0.5};
  meteor->transform = Transform::rotated(0.2792526803190927);

  const double travel = 520 * s;
  const Point p1{p0.x - travel * 0.9612616959383189, p0.y - travel * 0.27563735581699916};
  meteor->position = p1;
  meteor->opacity = 0;
  root_->insertSublayerBelow(meteor, mirl_.get());

  Animation move = Animation::basic("position", p0, p1, 0);
  Animation fade = Animation::keyframe("opacity", {0.0, 1.0, 1.0, 0.0}, {0, 0.15, 0.6, 1});
  Animation fall = Animation::group({move, fade}, 0.9);
  fall.timing = TimingFunction::easeIn;
  meteor->addAnimation(fall, "fall", mediaTime());
  meteor_ = std::move(meteor);
}

void SkyView::startMirlPass(double now, double underway) {
  const auto pass = SpaceScene::nextMirlPass(random_);
  const double w = mirl_->bounds.width;
  const double W = builtFor_.width, H = builtFor_.height;
  const double y = (1 - pass.heightShare) * H;
  const Point from{-w, y};
  const Point to{W + w, y + 0.06 * H};
  mirl_->position = to;
  Animation glide = Animation::basic("position", from, to, pass.durationSeconds);
  const double lead = std::clamp(std::isnan(underway) ? 0.0 : underway, 0.0, 1.0) * pass.durationSeconds;
  glide.beginTime = mediaTime() - lead;
  mirl_->addAnimation(glide, "glide", mediaTime());
  nextMirlPass_ = now + pass.durationSeconds - lead + pass.restSeconds;
}

void SkyView::release() {
  setAnimates(false);
  if (!isBuilt_) return;
  isBuilt_ = false;
  root_->removeAllSublayers();
  depthLayers_.clear();
  twinkleLayers_.clear();
  meteor_.reset();
  builtFor_ = {};
}

}  // namespace tal::screensaver
