#include "screensaver/view/talvane_screen_saver_view.h"

#include <vector>

#include "screensaver/core/display_ordering.h"

namespace tal::screensaver {

std::shared_ptr<TalvaneScreenSaverView> TalvaneScreenSaverView::make(Setup setup) {
  auto view = std::shared_ptr<TalvaneScreenSaverView>(new TalvaneScreenSaverView(std::move(setup)));
  view->controller_->setHost(view->host_);
  return view;
}

TalvaneScreenSaverView::TalvaneScreenSaverView(Setup setup)
    : size_(setup.frame),
      isPreview_(setup.isPreview),
      main_(setup.environment.main),
      clock_(setup.environment.clock),
      displays_(setup.displays),
      host_(std::move(setup.host)),
      baseLayer_(std::make_shared<BaseLayerView>(Size{setup.frame.width, setup.frame.height}, setup.environment.clock,
                                                 setup.layerRandom, std::move(setup.mirlPicture),
                                                 std::move(setup.wordmarkPicture))),
      fixItCard_(std::make_shared<FixItCardView>(Size{setup.frame.width, setup.frame.height}, setup.layerRandom)),
      controller_(SaverController::make(*baseLayer_, *fixItCard_, std::move(setup.environment))) {}

TalvaneScreenSaverView::~TalvaneScreenSaverView() {
  if (main_.isCurrent()) {
    controller_->stop(SaverController::StopReason::deinit);
    return;
  }
  main_.async([controller = controller_, base = baseLayer_, card = fixItCard_] {
    controller->stop(SaverController::StopReason::deinit);
  });
}

void TalvaneScreenSaverView::startAnimation() {
  std::weak_ptr<TalvaneScreenSaverView> weak = weak_from_this();
  controller_->start(isPreview_, size_.width, size_.height, [weak]() -> std::optional<DisplayPosition> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->displayPosition();
  });
}

void TalvaneScreenSaverView::stopAnimation() { controller_->stop(SaverController::StopReason::stopAnimation); }

void TalvaneScreenSaverView::animateOneFrame() {
  if (!controller_->isRunning()) return;
  const double now = static_cast<double>(clock_.wallNanos()) / 1e9;
  baseLayer_->tick(now);
  fixItCard_->tick(now);
}

void TalvaneScreenSaverView::viewDidMoveToWindow(WindowScreen screen) {
  windowScreen_ = std::move(screen);
  controller_->refreshDisplay();
}

void TalvaneScreenSaverView::setFrameSize(Size size) {
  size_ = size;
  baseLayer_->setFrameSize(size);
  fixItCard_->setFrameSize(size);
}

void TalvaneScreenSaverView::layoutIfNeeded() {
  baseLayer_->layoutIfNeeded();
  fixItCard_->layoutIfNeeded();
}

std::optional<DisplayPosition> TalvaneScreenSaverView::displayPosition() const {
  if (!windowScreen_) return std::nullopt;
  const auto own = windowScreen_();
  if (!own) return std::nullopt;
  // Global frames with y growing upwards from the bottom of the main display.
  const double mainHeight = displays_.displayBounds(displays_.mainDisplayID()).height;
  std::vector<DisplayDescriptor> descriptors;
  bool ownNamed = false;
  for (const auto& screen : displays_.screens()) {
    if (!screen.screenNumber) continue;
    const auto b = displays_.displayBounds(*screen.screenNumber);
    descriptors.push_back({*screen.screenNumber, Rect{b.x, mainHeight - (b.y + b.height), b.width, b.height}});
    ownNamed = ownNamed || *screen.screenNumber == *own;
  }
  if (!ownNamed) return std::nullopt;
  return DisplayOrdering::position(*own, descriptors);
}

}  // namespace tal::screensaver
