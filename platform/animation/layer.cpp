#include "platform/animation/layer.h"

#include <algorithm>
#include <cmath>

namespace platform::animation {

Rect LayerState::frame() const {
  return {position.x - anchorPoint.x * bounds.width, position.y - anchorPoint.y * bounds.height, bounds.width,
          bounds.height};
}

void LayerState::setFrame(const Rect& f) {
  bounds.width = f.width;
  bounds.height = f.height;
  position = {f.x + anchorPoint.x * f.width, f.y + anchorPoint.y * f.height};
}

Animation Animation::basic(std::string keyPath, AnimatedValue from, AnimatedValue to, double duration) {
  Animation a;
  a.kind = Kind::basic;
  a.keyPath = std::move(keyPath);
  a.fromValue = from;
  a.toValue = to;
  a.duration = duration;
  return a;
}

Animation Animation::keyframe(std::string keyPath, std::vector<AnimatedValue> values, std::vector<double> keyTimes) {
  Animation a;
  a.kind = Kind::keyframe;
  a.keyPath = std::move(keyPath);
  a.values = std::move(values);
  a.keyTimes = std::move(keyTimes);
  return a;
}

Animation Animation::group(std::vector<Animation> animations, double duration) {
  Animation a;
  a.kind = Kind::group;
  a.animations = std::move(animations);
  a.duration = duration;
  return a;
}

namespace {

double bezier(double p1, double p2, double u) {
  const double v = 1 - u;
  return 3 * v * v * u * p1 + 3 * v * u * u * p2 + u * u * u;
}

AnimatedValue lerp(const AnimatedValue& from, const AnimatedValue& to, double f) {
  if (const auto* a = std::get_if<double>(&from)) {
    if (const auto* b = std::get_if<double>(&to)) return *a + (*b - *a) * f;
    return to;
  }
  const auto& a = std::get<Point>(from);
  if (const auto* b = std::get_if<Point>(&to)) return Point{a.x + (b->x - a.x) * f, a.y + (b->y - a.y) * f};
  return to;
}

double asDouble(const AnimatedValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::get<Point>(v).x;
}

void setValue(LayerState& s, const std::string& keyPath, const AnimatedValue& v) {
  if (keyPath == "position") {
    if (const auto* p = std::get_if<Point>(&v)) s.position = *p;
  } else if (keyPath == "position.x") {
    s.position.x = asDouble(v);
  } else if (keyPath == "position.y") {
    s.position.y = asDouble(v);
  } else if (keyPath == "opacity") {
    s.opacity = asDouble(v);
  } else if (keyPath == "transform.translation.x") {
    s.transform.translationX = asDouble(v);
  } else if (keyPath == "transform.translation.y") {
    s.transform.translationY = asDouble(v);
  } else if (keyPath == "transform.rotation.z" || keyPath == "transform.rotation") {
    s.transform.rotation = asDouble(v);
  } else if (keyPath == "transform.scale") {
    s.transform.scale = asDouble(v);
  } else if (keyPath == "cornerRadius") {
    s.cornerRadius = asDouble(v);
  }
}

AnimatedValue keyframeValue(const Animation& a, double f) {
  const auto& vals = a.values;
  if (vals.empty()) return 0.0;
  if (vals.size() == 1) return vals[0];
  // Without usable key times the values are spread evenly.
  std::vector<double> times = a.keyTimes;
  if (times.size() != vals.size()) {
    times.clear();
    for (size_t i = 0; i < vals.size(); ++i) times.push_back(static_cast<double>(i) / static_cast<double>(vals.size() - 1));
  }
  if (f <= times.front()) return vals.front();
  for (size_t i = 1; i < vals.size(); ++i) {
    if (f <= times[i]) {
      const double span = times[i] - times[i - 1];
      return lerp(vals[i - 1], vals[i], span > 0 ? (f - times[i - 1]) / span : 1);
    }
  }
  return vals.back();
}

void apply(const Animation& a, double sinceBegin, double inheritedDuration, LayerState& s) {
  const auto progress = a.progressAt(sinceBegin, inheritedDuration);
  if (!progress) return;
  switch (a.kind) {
    case Animation::Kind::basic:
      setValue(s, a.keyPath, lerp(a.fromValue, a.toValue, *progress));
      break;
    case Animation::Kind::keyframe:
      setValue(s, a.keyPath, keyframeValue(a, *progress));
      break;
    case Animation::Kind::group: {
      const double d = a.duration > 0 ? a.duration : (inheritedDuration > 0 ? inheritedDuration : 0.25);
      const double local = *progress * d;
      for (const auto& child : a.animations) apply(child, local - child.beginTime, d, s);
      break;
    }
  }
}

}  // namespace

double applyTiming(TimingFunction f, double x) {
  double x1 = 0, y1 = 0, x2 = 1, y2 = 1;
  switch (f) {
    case TimingFunction::linear: return x;
    case TimingFunction::easeIn: x1 = 0.42, y1 = 0, x2 = 1, y2 = 1; break;
    case TimingFunction::easeOut: x1 = 0, y1 = 0, x2 = 0.58, y2 = 1; break;
    case TimingFunction::easeInEaseOut: x1 = 0.42, y1 = 0, x2 = 0.58, y2 = 1; break;
  }
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  // x(u) rises monotonically for these control points: bisection finds u.
  double lo = 0, hi = 1, u = x;
  for (int i = 0; i < 60; ++i) {
    u = (lo + hi) / 2;
    if (bezier(x1, x2, u) < x) lo = u; else hi = u;
  }
  return bezier(y1, y2, u);
}

std::optional<double> Animation::progressAt(double sinceBegin, double inheritedDuration) const {
  const double d = duration > 0 ? duration : (inheritedDuration > 0 ? inheritedDuration : 0.25);
  if (!(sinceBegin >= 0)) return std::nullopt;
  const double cycle = autoreverses ? 2 * d : d;
  const double repeats = repeatCount > 0 ? repeatCount : 1;
  if (std::isfinite(repeats) && sinceBegin >= repeats * cycle) return std::nullopt;
  double c = std::fmod(sinceBegin + timeOffset, cycle);
  if (c < 0) c += cycle;
  if (autoreverses && c > d) c = cycle - c;
  return applyTiming(timing, std::clamp(c / d, 0.0, 1.0));
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) { insertSublayerBelow(layer, nullptr); }

void Layer::insertSublayerBelow(const std::shared_ptr<Layer>& layer, const Layer* sibling) {
  if (!layer || layer.get() == this) return;
  auto keep = layer;  // removing it from a former parent may drop the last other owner
  keep->removeFromSuperlayer();
  auto at = std::find_if(sublayers_.begin(), sublayers_.end(), [&](const auto& l) { return l.get() == sibling; });
  sublayers_.insert(sibling ? at : sublayers_.end(), keep);
  keep->superlayer_ = this;
}

void Layer::removeFromSuperlayer() {
  if (!superlayer_) return;
  auto& siblings = superlayer_->sublayers_;
  superlayer_ = nullptr;
  auto self = std::find_if(siblings.begin(), siblings.end(), [&](const auto& l) { return l.get() == this; });
  if (self != siblings.end()) siblings.erase(self);  // may release this layer: nothing after it
}

void Layer::removeAllSublayers() {
  auto gone = std::move(sublayers_);
  sublayers_.clear();
  for (auto& l : gone) l->superlayer_ = nullptr;
}

void Layer::addAnimation(Animation animation, const std::string& key, double mediaNow) {
  if (animation.beginTime == 0) animation.beginTime = mediaNow;
  removeAnimation(key);
  animations_.emplace_back(key, std::move(animation));
}

void Layer::removeAnimation(const std::string& key) {
  std::erase_if(animations_, [&](const auto& a) { return a.first == key; });
}

void Layer::removeAllAnimations() { animations_.clear(); }

const Animation* Layer::animation(const std::string& key) const {
  for (const auto& [k, a] : animations_) {
    if (k == key) return &a;
  }
  return nullptr;
}

std::vector<std::string> Layer::animationKeys() const {
  std::vector<std::string> keys;
  for (const auto& a : animations_) keys.push_back(a.first);
  return keys;
}

LayerState Layer::presentationAt(double t) const {
  LayerState s = *this;
  for (const auto& [key, a] : animations_) apply(a, t - a.beginTime, 0, s);
  return s;
}

Affine layerToSuperlayer(const LayerState& s) {
  const double ax = s.bounds.x + s.anchorPoint.x * s.bounds.width;
  const double ay = s.bounds.y + s.anchorPoint.y * s.bounds.height;
  const double cs = std::cos(s.transform.rotation) * s.transform.scale;
  const double sn = std::sin(s.transform.rotation) * s.transform.scale;
  Affine m{cs, sn, -sn, cs, 0, 0};
  m.tx = s.position.x + s.transform.translationX - (m.a * ax + m.c * ay);
  m.ty = s.position.y + s.transform.translationY - (m.b * ax + m.d * ay);
  return m;
}

Point Layer::convertToRoot(Point p, double t) const {
  for (const Layer* l = this; l && l->superlayer_; l = l->superlayer_) {
    p = layerToSuperlayer(l->presentationAt(t)).apply(p);
  }
  return p;
}

}  // namespace platform::animation
