#include "screensaver/view/fix_it_card_view.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include "platform/animation/text.h"

namespace tal::screensaver {

using platform::animation::Color;
using platform::animation::Text;
using platform::animation::TextStyle;

namespace {

constexpr int kRegular = 400;
constexpr int kSemibold = 600;

Text label(double alpha, int weight) {
  TextStyle style;
  style.color = Color::white(alpha);
  style.weight = weight;
  style.wraps = true;
  style.size = 0;  // set by the first layout
  return Text{"", style};
}

}  // namespace

FixItCardView::FixItCardView(Size frame, std::function<double()> random)
    : size_(frame),
      random_(std::move(random)),
      root_(Layer::make()),
      box_(Layer::make()),
      headlineLabel_(Layer::make()),
      fixLabel_(Layer::make()) {
  root_->setFrame({0, 0, frame.width, frame.height});
  headlineLabel_->text = label(0.95, kSemibold);
  fixLabel_->text = label(0.75, kRegular);
  box_->backgroundColor = Color{0.05, 0.05, 0.06, 0.82};
  box_->borderColor = Color::white(0.14);
  box_->borderWidth = 1;
  for (const auto& l : {box_, headlineLabel_, fixLabel_}) l->anchorPoint = {0, 0};
  box_->addSublayer(headlineLabel_);
  box_->addSublayer(fixLabel_);
  root_->addSublayer(box_);
  root_->hidden = true;
}

void FixItCardView::setFrameSize(Size size) {
  size_ = size;
  root_->setFrame({0, 0, size.width, size.height});
  needsLayout_ = true;
}

void FixItCardView::setProblem(std::optional<SaverProblem> problem) {
  if (problem == problem_) return;
  problem_ = problem;
  root_->hidden = !problem;
  headlineLabel_->text->string = problem ? std::string(problem->headline()) : std::string();
  fixLabel_->text->string = problem ? std::string(problem->fix()) : std::string();
  needsLayout_ = true;
}

void FixItCardView::tick(double now) {
  const time_t seconds = static_cast<time_t>(std::floor(std::isfinite(now) ? now : 0));
  struct tm local{};
  if (!localtime_r(&seconds, &local)) return;
  const int minute = local.tm_min;
  if (shownMinute_ == minute) return;
  if (shownMinute_) nextDrift();
  shownMinute_ = minute;
  needsLayout_ = true;
}

void FixItCardView::nextDrift() {
  const double s = std::min(size_.width, size_.height);
  const double a = std::max(0.012 * s, 4.0);
  if (!std::isfinite(a)) return;
  const auto draw = [&] {
    double u = random_();
    u = std::isfinite(u) ? std::clamp(u, 0.0, 1.0) : 0.0;
    return a * u;
  };
  const double width = draw();
  drift_ = {width, draw()};
}

void FixItCardView::layout() {
  needsLayout_ = false;
  const double s = std::min(size_.width, size_.height);
  if (!(s > 0)) return;
  auto& headline = headlineLabel_->text->style;
  auto& fix = fixLabel_->text->style;
  if (s != fontsSizedFor_) {
    fontsSizedFor_ = s;
    headline.size = std::max(8.0, 0.026 * s);
    fix.size = std::max(7.0, 0.019 * s);
    box_->cornerRadius = 0.014 * s;
  }
  const double p = 0.028 * s;
  const double t = 0.42 * size_.width - 2 * p;
  const double m = std::max(1.0, t);
  const auto headlineSize = platform::animation::measureText(headlineLabel_->text->string, headline, m);
  const auto fixSize = platform::animation::measureText(fixLabel_->text->string, fix, m);
  const double g = 0.01 * s;
  const double r = 0.045 * s;
  const double headlineWidth = std::ceil(std::min(t, headlineSize.width));
  const double headlineHeight = std::ceil(headlineSize.height);
  const double fixWidth = std::ceil(std::min(t, fixSize.width));
  const double fixHeight = std::ceil(fixSize.height);
  const double c = std::max(headlineWidth, fixWidth);
  box_->setFrame({r + drift_.width, r + drift_.height, c + 2 * p, g + headlineHeight + fixHeight + 2 * p});
  fixLabel_->setFrame({p, p, c, fixHeight});
  headlineLabel_->setFrame({p, p + fixHeight + g, c, headlineHeight});
}

}  // namespace tal::screensaver
