#include "screensaver/view/base_layer_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "platform/animation/text.h"

namespace tal::screensaver {

using platform::animation::Color;
using platform::animation::TextAlignment;
using platform::animation::TextStyle;

namespace {
constexpr int kThinWeight = 100;  // the lightest face installed draws
}

BaseLayerView::BaseLayerView(Size frame, const base::Clock& clock, std::function<double()> random,
                             std::shared_ptr<const SceneArt::Image> mirlPicture,
                             std::shared_ptr<const SceneArt::Image> wordmarkPicture)
    : size_(frame),
      random_(random),
      root_(Layer::make()),
      sky_(frame, clock, random, std::move(mirlPicture)),
      clockLabel_(Layer::make()),
      wordmark_(Layer::make()) {
  root_->setFrame({0, 0, frame.width, frame.height});
  root_->addSublayer(sky_.layer());

  TextStyle style;
  style.weight = kThinWeight;
  style.features = "tnum";
  style.color = Color::white(0.82);
  style.alignment = TextAlignment::center;
  style.size = 0;  // set by the first layout
  clockLabel_->text = platform::animation::Text{"", style};
  clockLabel_->anchorPoint = {0, 0};

  wordmark_->contents = std::move(wordmarkPicture);
  wordmark_->contentsGravity = platform::animation::ContentsGravity::resizeAspect;
  wordmark_->anchorPoint = {0, 0};

  root_->addSublayer(clockLabel_);
  root_->addSublayer(wordmark_);
  tick(static_cast<double>(clock.wallNanos()) / 1e9);
}

void BaseLayerView::setFrameSize(Size size) {
  size_ = size;
  root_->setFrame({0, 0, size.width, size.height});
  sky_.setFrameSize(size);
  needsLayout_ = true;
}

std::string BaseLayerView::formatClock(double now) {
  const time_t seconds = static_cast<time_t>(std::floor(std::isfinite(now) ? now : 0));
  struct tm local{};
  if (!localtime_r(&seconds, &local)) return "00:00";
  return fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
}

void BaseLayerView::tick(double now) {
  sky_.tick(now);
  const std::string text = formatClock(now);
  if (text == shownTime_) return;
  if (!shownTime_.empty()) nextDrift();
  shownTime_ = text;
  clockLabel_->text->string = text;
  needsLayout_ = true;
}

void BaseLayerView::nextDrift() {
  const double s = std::min(size_.width, size_.height);
  const double a = std::max(0.02 * s, 4.0);
  const auto draw = [&] {
    double u = random_();
    u = std::isfinite(u) ? std::clamp(u, 0.0, 1.0) : 0.0;
    return -a + 2 * a * u;
  };
  const double width = draw();
  drift_ = {width, draw()};
}

void BaseLayerView::layout() {
  needsLayout_ = false;
  const double W = size_.width, H = size_.height;
  const double s = std::min(W, H);
  if (!(s > 0)) return;
  auto& style = clockLabel_->text->style;
  if (s != fontsSizedFor_ || std::isnan(s) || std::isnan(fontsSizedFor_)) {
    fontsSizedFor_ = s;
    style.size = 0.2 * s;
  }
  const double c = std::ceil(platform::animation::measureText(clockLabel_->text->string, style, 0).height);
  const double m = 0.05 * s;
  const auto& picture = wordmark_->contents;
  const double wordmarkWidth =
      picture ? m * picture->width / std::max(1.0, static_cast<double>(picture->height)) : m * 3.2;
  const double g = 0.03 * s;
  const double t = (H + g + c + m) * 0.5 + drift_.height;
  const double L = 0.9 * W;
  clockLabel_->setFrame({(W - L) * 0.5 + drift_.width, t - c, L, c});
  wordmark_->setFrame({(W - wordmarkWidth) * 0.5 + drift_.width, t - c - g - m, wordmarkWidth, m});
}

}  // namespace tal::screensaver
