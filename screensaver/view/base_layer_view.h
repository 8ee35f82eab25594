#pragma once
// The bottom of every saver view: the sky, and over it a large "HH:mm" clock with the wordmark
// under it, centred as one block that moves to a small random offset whenever the minute changes,
// so that a still picture does not burn into the screen.

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "platform/animation/layer.h"
#include "screensaver/view/sky_view.h"

namespace tal::screensaver {

class BaseLayerView {
 public:
  using Layer = platform::animation::Layer;
  using Size = platform::animation::Size;

  // `random` draws from 0 to 1 for the sky and the drift; `wordmarkPicture` may be none.
  BaseLayerView(Size frame, const base::Clock& clock, std::function<double()> random,
                std::shared_ptr<const SceneArt::Image> mirlPicture = SceneArt::mirl(),
                std::shared_ptr<const SceneArt::Image> wordmarkPicture = SceneArt::wordmark());
  BaseLayerView(const BaseLayerView&) = delete;
  BaseLayerView& operator=(const BaseLayerView&) = delete;

  const std::shared_ptr<Layer>& layer() const { return root_; }
  SkyView& sky() { return sky_; }
  bool isOpaque() const { return true; }
  // Clicks pass through this view and everything in it.
  const BaseLayerView* hitTest(platform::animation::Point) const { return nullptr; }

  Size bounds() const { return size_; }
  void setFrameSize(Size size);

  // `now` in wall seconds since 1970: ticks the sky and updates the clock.
  void tick(double now);
  bool needsLayout() const { return needsLayout_; }
  void layout();
  void layoutIfNeeded() {
    if (needsLayout_) layout();
  }

  const std::shared_ptr<Layer>& clockLabel() const { return clockLabel_; }
  const std::shared_ptr<Layer>& wordmark() const { return wordmark_; }
  const std::string& shownTime() const { return shownTime_; }
  Size drift() const { return drift_; }
  double fontsSizedFor() const { return fontsSizedFor_; }

  // "HH:mm" in the local time zone, whatever the user's locale.
  static std::string formatClock(double now);

 private:
  void nextDrift();

  Size size_;
  std::function<double()> random_;
  std::shared_ptr<Layer> root_;
  SkyView sky_;
  std::shared_ptr<Layer> clockLabel_;
  std::shared_ptr<Layer> wordmark_;
  std::string shownTime_;
  Size drift_;
  double fontsSizedFor_ = 0;
  bool needsLayout_ = true;
};

}  // namespace tal::screensaver
