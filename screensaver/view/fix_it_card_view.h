#pragma once
// The card that tells the user what went wrong and what to do: a headline over a fix, in a box
// near the bottom-left corner that drifts a few points up and right once a minute.

#include <functional>
#include <memory>
#include <optional>

#include "platform/animation/layer.h"
#include "screensaver/core/saver_problem.h"

namespace tal::screensaver {

class FixItCardView {
 public:
  using Layer = platform::animation::Layer;
  using Size = platform::animation::Size;

  // `random` draws from 0 to 1 for the drift.
  FixItCardView(Size frame, std::function<double()> random);
  FixItCardView(const FixItCardView&) = delete;
  FixItCardView& operator=(const FixItCardView&) = delete;

  const std::shared_ptr<Layer>& layer() const { return root_; }
  // The card never takes mouse events.
  const FixItCardView* hitTest(platform::animation::Point) const { return nullptr; }

  Size bounds() const { return size_; }
  void setFrameSize(Size size);

  const std::optional<SaverProblem>& problem() const { return problem_; }
  void setProblem(std::optional<SaverProblem> problem);
  bool isHidden() const { return root_->hidden; }

  // `now` in wall seconds since 1970.
  void tick(double now);
  bool needsLayout() const { return needsLayout_; }
  void layout();
  void layoutIfNeeded() {
    if (needsLayout_) layout();
  }

  const std::shared_ptr<Layer>& box() const { return box_; }
  const std::shared_ptr<Layer>& headlineLabel() const { return headlineLabel_; }
  const std::shared_ptr<Layer>& fixLabel() const { return fixLabel_; }
  std::optional<int> shownMinute() const { return shownMinute_; }
  Size drift() const { return drift_; }
  double fontsSizedFor() const { return fontsSizedFor_; }

 private:
  void nextDrift();

  Size size_;
  std::function<double()> random_;
  std::shared_ptr<Layer> root_;
  std::optional<SaverProblem> problem_;
  std::shared_ptr<Layer> box_;
  std::shared_ptr<Layer> headlineLabel_;
  std::shared_ptr<Layer> fixLabel_;
  std::optional<int> shownMinute_;
  Size drift_;
  double fontsSizedFor_ = 0;
  bool needsLayout_ = true;
};

}  // namespace tal::screensaver
