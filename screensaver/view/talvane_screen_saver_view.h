#pragma once
// One saver view per display (and one for a preview): the base layer at the bottom, the web views
// the controller inserts above it, the fix-it card on top. It forwards the host's start, stop and
// window changes to its controller, ticks the layers once a second while the controller runs,
// and tells the controller where its display stands among all displays. It takes no input.

#include <functional>
#include <memory>
#include <optional>

#include "platform/animation/layer.h"
#include "platform/display/display_server.h"
#include "platform/web/web_view.h"
#include "screensaver/view/base_layer_view.h"
#include "screensaver/view/fix_it_card_view.h"
#include "screensaver/view/saver_controller.h"

namespace tal::screensaver {

class TalvaneScreenSaverView : public std::enable_shared_from_this<TalvaneScreenSaverView> {
 public:
  using Size = platform::animation::Size;
  // The display the view's window is on; none when the view has no window or the window no screen.
  using WindowScreen = std::function<std::optional<platform::display::DisplayID>()>;

  struct Setup {
    Size frame;
    bool isPreview = false;
    SaverEnvironment environment;
    const platform::display::DisplayServer& displays;
    // Where web views go: directly above the base layer, below the card.
    std::shared_ptr<platform::web::WebEngine> host;
    // Draws from [0, 1] for the layers' drift and the sky.
    std::function<double()> layerRandom;
    std::shared_ptr<const SceneArt::Image> mirlPicture = SceneArt::mirl();
    std::shared_ptr<const SceneArt::Image> wordmarkPicture = SceneArt::wordmark();
  };

  static std::shared_ptr<TalvaneScreenSaverView> make(Setup setup);
  // Stops the controller with "deinit": at once on the main queue, otherwise posted there (the
  // posted job keeps the controller and its layers alive until it has run).
  ~TalvaneScreenSaverView();
  TalvaneScreenSaverView(const TalvaneScreenSaverView&) = delete;
  TalvaneScreenSaverView& operator=(const TalvaneScreenSaverView&) = delete;

  static constexpr double kAnimationTimeInterval = 1.0;

  void startAnimation();
  void stopAnimation();
  void animateOneFrame();
  // The host moved the view into a window (or out of one: `screen` none).
  void viewDidMoveToWindow(WindowScreen screen);
  // The view's bounds follow its window; both layers resize with it.
  void setFrameSize(Size size);
  // Lays both layers out when their size or content changed; before every drawing.
  void layoutIfNeeded();

  bool hasConfigureSheet() const { return false; }
  std::nullptr_t configureSheet() const { return nullptr; }
  bool isOpaque() const { return true; }
  bool acceptsFirstResponder() const { return false; }
  // Every point hits the view itself: no click reaches the card, a web page or the base layer.
  const TalvaneScreenSaverView* hitTest(platform::animation::Point) const { return this; }

  bool isPreview() const { return isPreview_; }
  Size bounds() const { return size_; }
  // This view's place among the displays that name themselves, y flipped upwards at the main
  // display's height; none without a window, a screen, or an identifier for it.
  std::optional<DisplayPosition> displayPosition() const;

  BaseLayerView& baseLayer() { return *baseLayer_; }
  FixItCardView& fixItCard() { return *fixItCard_; }
  SaverController& controller() { return *controller_; }

 private:
  explicit TalvaneScreenSaverView(Setup setup);

  Size size_;
  bool isPreview_;
  base::SerialQueue& main_;
  const base::Clock& clock_;
  const platform::display::DisplayServer& displays_;
  std::shared_ptr<platform::web::WebEngine> host_;
  WindowScreen windowScreen_;
  std::shared_ptr<BaseLayerView> baseLayer_;
  std::shared_ptr<FixItCardView> fixItCard_;
  std::shared_ptr<SaverController> controller_;
};

}  // namespace tal::screensaver
