#pragma once
// The saver's night sky as a layer tree: gradient, glow band, three drifting star depths, eight
// twinkles, meteors and the mascot Mirl. Continuous motion is endless animations whose phase comes
// from the wall clock, so every display shows the same sky at the same moment; the view's own code
// runs only to build, start, stop and on `tick`, once a second, to launch meteors and passes.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "platform/animation/layer.h"
#include "screensaver/view/scene_art.h"

namespace tal::screensaver {

class SkyView {
 public:
  using Layer = platform::animation::Layer;
  using Size = platform::animation::Size;
  using Color = platform::animation::Color;

  static constexpr Color kRootBackground{0.016, 0.027, 0.043, 1};
  static constexpr Color kBackdropMiddle{0.031, 0.063, 0.102, 1};
  static constexpr Color kBackdropBottom{0.047, 0.086, 0.078, 1};
  static constexpr Color kBandGlow{0.498, 0.706, 0.878, 0.05};
  static constexpr Color kStarColor{0.925, 0.918, 0.878, 1};
  static constexpr Color kMeteorHead{0.925, 0.918, 0.878, 0.95};
  static constexpr Color kStarCore{0.984, 0.98, 0.949, 1};
  static constexpr Color kStarGlow{0.498, 0.706, 0.878, 1};

  // `clock` gives wall time (phases, due times) and media time (its monotonic seconds); `random`
  // draws from 0 to 1 for meteors and passes; `mirlPicture` is Mirl's art (may be none).
  SkyView(Size frame, const base::Clock& clock, std::function<double()> random,
          std::shared_ptr<const SceneArt::Image> mirlPicture = SceneArt::mirl());
  SkyView(const SkyView&) = delete;
  SkyView& operator=(const SkyView&) = delete;

  const std::shared_ptr<Layer>& layer() const { return root_; }
  bool isOpaque() const { return true; }
  // The sky never takes mouse events.
  const SkyView* hitTest(platform::animation::Point) const { return nullptr; }

  Size bounds() const { return size_; }
  void setFrameSize(Size size);

  void build();
  bool animates() const { return animates_; }
  void setAnimates(bool on);
  // `now` in wall seconds since 1970.
  void tick(double now);
  void release();

  bool isBuilt() const { return isBuilt_; }
  Size builtFor() const { return builtFor_; }
  const std::shared_ptr<Layer>& backdrop() const { return backdrop_; }
  const std::shared_ptr<Layer>& band() const { return band_; }
  const std::vector<std::shared_ptr<Layer>>& depthLayers() const { return depthLayers_; }
  const std::vector<std::shared_ptr<Layer>>& twinkleLayers() const { return twinkleLayers_; }
  const std::shared_ptr<Layer>& meteor() const { return meteor_; }
  const std::shared_ptr<Layer>& mirl() const { return mirl_; }
  const std::shared_ptr<Layer>& mirlArt() const { return mirlArt_; }
  std::optional<double> nextMeteor() const { return nextMeteor_; }
  std::optional<double> nextMirlPass() const { return nextMirlPass_; }
  double mediaTime() const;

 private:
  void rebuild(Size size);
  std::shared_ptr<Layer> makeDepth(size_t index, Size size) const;
  void startMotion();
  void stopMotion();
  void launchMeteor();
  void startMirlPass(double now, double underway);
  double wallSeconds() const;
  double scale() const;
  platform::animation::Point place(double x, double y) const;

  const base::Clock& clock_;
  std::function<double()> random_;
  Size size_;
  std::shared_ptr<Layer> root_;

  bool animates_ = false;
  bool isBuilt_ = false;
  std::shared_ptr<Layer> backdrop_;
  std::shared_ptr<Layer> band_;
  std::vector<std::shared_ptr<Layer>> depthLayers_;
  std::vector<std::shared_ptr<Layer>> twinkleLayers_;
  std::shared_ptr<Layer> meteor_;
  std::shared_ptr<Layer> mirl_;
  std::shared_ptr<Layer> mirlArt_;
  Size builtFor_;
  std::optional<double> nextMeteor_;
  std::optional<double> nextMirlPass_;
};

}  // namespace tal::screensaver
