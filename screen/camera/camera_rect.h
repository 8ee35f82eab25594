#pragma once
// The camera bubble's placement in target-normalised units, as set by the capture option and the
// `camera-rect` standard-input command.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tal::screen {

struct CameraRect {
  enum class Reason { start, drag, hidden, cameraLost };

  double x = 1;
  double y = 1;
  double size = 0.25;
  bool visible = true;
  Reason reason = Reason::start;

  // The bottom-right corner, a quarter of the short side, visible.
  static CameraRect initial() { return CameraRect{}; }

  // The five fields after "camera-rect": x y size visible reason. Nothing for any other count or
  // value (x, y in [0, 1], size in (0, 1], visible "true"/"1"/"false"/"0", a known reason).
  static std::optional<CameraRect> parse(std::span<const std::string> fields);
  static std::optional<CameraRect> parse(std::span<const std::string_view> fields);
  // The capture option's "x,y,size": empty pieces dropped, exactly three left; visible, reason start.
  static std::optional<CameraRect> parseInitial(std::string_view text);

  bool operator==(const CameraRect&) const = default;
};

std::string_view rawValue(CameraRect::Reason reason);
std::optional<CameraRect::Reason> cameraRectReason(std::string_view raw);

}  // namespace tal::screen
