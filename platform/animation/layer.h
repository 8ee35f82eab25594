#pragma once
// A layer tree with explicit animations, standing in for the platform's layer toolkit. Geometry is
// the view's: origin at the bottom-left, y growing upward. Nothing here draws or reads a clock: the
// caller passes media time (seconds on a monotonic clock) where a time is needed, and
// `presentationAt(t)` answers every animated value at t. Changes to a layer take effect at once;
// there are no implicit animations, so no change ever needs a transaction to suppress one.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace platform::animation {

struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
// sRGB components, 0 to 1, not premultiplied.
struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  bool operator==(const Color&) const = default;
  static constexpr Color clear() { return {0, 0, 0, 0}; }
  static constexpr Color white(double alpha) { return {1, 1, 1, alpha}; }
};

// A decoded picture: premultiplied 32-bit ARGB in native byte order, rows top first, no padding.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
};

// The affine transform of a layer around its anchor point, kept in parts so that the
// "transform.translation.*" and "transform.rotation.z" key paths animate one part each.
// As a matrix: translate, then rotate (radians, counter-clockwise in y-up geometry), then scale.
struct Transform {
  double translationX = 0, translationY = 0;
  double rotation = 0;
  double scale = 1;
  bool operator==(const Transform&) const = default;
  static Transform rotated(double radians) { return {0, 0, radians, 1}; }
};

struct Gradient {
  enum class Type { axial, radial };
  Type type = Type::axial;
  std::vector<Color> colors;
  std::vector<double> locations;  // empty: spread evenly
  // Unit points of the bounds, (0, 0) at the bottom-left. Axial: the line the colours run along.
  // Radial: the centre, and a corner of the ellipse's bounding box.
  Point startPoint{0.5, 0};
  Point endPoint{0.5, 1};
};

enum class TextAlignment { left, center };

struct TextStyle {
  std::string family = "DejaVu Sans";
  int weight = 400;  // 100 thin … 900 black; the nearest installed face draws
  double size = 13;  // points, one point per pixel
  std::string features;  // OpenType features, "tnum" for tabular figures
  Color color{1, 1, 1, 1};
  TextAlignment alignment = TextAlignment::left;
  bool wraps = false;  // false: one line, truncated at the tail with an ellipsis
  bool operator==(const TextStyle&) const = default;
};

struct Text {
  std::string string;
  TextStyle style;
};

enum class ContentsGravity { resize, resizeAspect };

// Every property a layer draws with; also what `presentationAt` answers.
struct LayerState {
  Point position;
  Rect bounds;
  Point anchorPoint{0.5, 0.5};
  Transform transform;
  double opacity = 1;
  bool hidden = false;
  bool masksToBounds = false;
  std::optional<Color> backgroundColor;
  double cornerRadius = 0;
  std::optional<Color> borderColor;
  double borderWidth = 0;
  Color shadowColor{0, 0, 0, 1};
  double shadowOpacity = 0;
  double shadowRadius = 3;
  Point shadowOffset{0, -3};
  std::optional<Rect> shadowEllipse;  // the shadow's path: the ellipse inscribed in this rectangle
  std::optional<Gradient> gradient;
  std::shared_ptr<const Image> contents;
  ContentsGravity contentsGravity = ContentsGravity::resize;
  std::optional<Text> text;

  // The frame in the superlayer, for an untransformed layer.
  Rect frame() const;
  void setFrame(const Rect& frame);
};

enum class TimingFunction { linear, easeIn, easeOut, easeInEaseOut };

using AnimatedValue = std::variant<double, Point>;

struct Animation {
  enum class Kind { basic, keyframe, group };
  static constexpr double kForever = std::numeric_limits<double>::infinity();

  Kind kind = Kind::basic;
  std::string keyPath;  // basic and keyframe
  AnimatedValue fromValue = 0.0, toValue = 0.0;  // basic
  std::vector<AnimatedValue> values;  // keyframe
  std::vector<double> keyTimes;  // keyframe: 0 to 1, one per value
  std::vector<Animation> animations;  // group
  // Seconds of one cycle; 0 takes the enclosing group's duration, or a quarter second at the top.
  double duration = 0;
  double repeatCount = 0;  // 0 plays once; kForever repeats without end
  bool autoreverses = false;
  double beginTime = 0;  // media time; 0 at the top level means "when added"
  double timeOffset = 0;
  TimingFunction timing = TimingFunction::linear;

  static Animation basic(std::string keyPath, AnimatedValue from, AnimatedValue to, double duration);
  static Animation keyframe(std::string keyPath, std::vector<AnimatedValue> values, std::vector<double> keyTimes);
  static Animation group(std::vector<Animation> animations, double duration);

  // The eased share of the cycle at local time `t` after the begin time, or nothing when the
  // animation is not running then (not begun yet, or finished and so removed).
  std::optional<double> progressAt(double sinceBegin, double inheritedDuration) const;
};

// Bezier timing curves with the toolkit's control points.
double applyTiming(TimingFunction f, double x);

class Layer : public LayerState, public std::enable_shared_from_this<Layer> {
 public:
  static std::shared_ptr<Layer> make() { return std::shared_ptr<Layer>(new Layer()); }
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
  Layer* superlayer() const { return superlayer_; }
  void addSublayer(const std::shared_ptr<Layer>& layer);
  // Inserts directly below `sibling`, or on top when `sibling` is not a sublayer.
  void insertSublayerBelow(const std::shared_ptr<Layer>& layer, const Layer* sibling);
  void removeFromSuperlayer();
  void removeAllSublayers();

  // Adds (or replaces under the same key) an animation; a top-level begin time of 0 becomes `mediaNow`.
  void addAnimation(Animation animation, const std::string& key, double mediaNow);
  void removeAnimation(const std::string& key);
  void removeAllAnimations();
  const Animation* animation(const std::string& key) const;
  std::vector<std::string> animationKeys() const;

  // Every property with the running animations applied at media time t; animations not running
  // at t leave the model value.
  LayerState presentationAt(double t) const;

  // Where a point of this layer's bounds lands in the root layer's space, at media time t.
  Point convertToRoot(Point p, double t) const;

 private:
  Layer() = default;
  Layer* superlayer_ = nullptr;
  std::vector<std::shared_ptr<Layer>> sublayers_;
  std::vector<std::pair<std::string, Animation>> animations_;
};

// The matrix from a layer's bounds space to its superlayer's: {a, b, c, d, tx, ty} with
// x' = a x + c y + tx, y' = b x + d y + ty.
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
};
Affine layerToSuperlayer(const LayerState& s);

}  // namespace platform::animation
