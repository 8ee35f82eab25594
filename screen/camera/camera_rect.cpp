#include "screen/camera/camera_rect.h"

#include <cmath>
#include <vector>

#include "screen/capture/number_text.h"

namespace tal::screen {

std::string_view rawValue(CameraRect::Reason reason) {
  switch (reason) {
    case CameraRect::Reason::start:
      return "start";
    case CameraRect::Reason::drag:
      return "drag";
    case CameraRect::Reason::hidden:
      return "hidden";
    case CameraRect::Reason::cameraLost:
      return "camera-lost";
  }
  return "start";
}

std::optional<CameraRect::Reason> cameraRectReason(std::string_view raw) {
  if (raw == "start") return CameraRect::Reason::start;
  if (raw == "drag") return CameraRect::Reason::drag;
  if (raw == "hidden") return CameraRect::Reason::hidden;
  if (raw == "camera-lost") return CameraRect::Reason::cameraLost;
  return std::nullopt;
}

std::optional<CameraRect> CameraRect::parse(std::span<const std::string_view> f) {
  if (f.size() != 5) return std::nullopt;
  const auto x = parseWholeDouble(f[0]);
  const auto y = parseWholeDouble(f[1]);
  const auto size = parseWholeDouble(f[2]);
  if (!x || !y || !size || !std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(*size)) return std::nullopt;
  if (!(*x >= 0 && *x <= 1) || !(*y >= 0 && *y <= 1) || !(*size > 0 && *size <= 1)) return std::nullopt;
  const auto reason = cameraRectReason(f[4]);
  if (!reason) return std::nullopt;
  bool visible = false;
  if (f[3] == "true" || f[3] == "1") {
    visible = true;
  } else if (f[3] != "false" && f[3] != "0") {
    return std::nullopt;
  }
  return CameraRect{*x, *y, *size, visible, *reason};
}

std::optional<CameraRect> CameraRect::parse(std::span<const std::string> fields) {
  std::vector<std::string_view> views(fields.begin(), fields.end());
  return parse(std::span<const std::string_view>(views));
}

std::optional<CameraRect> CameraRect::parseInitial(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t begin = 0;
  for (;;) {
    const size_t comma = text.find(',', begin);
    const std::string_view piece = text.substr(begin, comma == std::string_view::npos ? comma : comma - begin);
    if (!piece.empty()) fields.push_back(piece);
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  if (fields.size() != 3) return std::nullopt;
  fields.push_back("true");
  fields.push_back("start");
  return parse(std::span<const std::string_view>(fields));
}

}  // namespace tal::screen
