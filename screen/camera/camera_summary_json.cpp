#include "screen/camera/camera_summary_json.h"

#include "screen/capture/json_fields.h"

namespace tal::screen {

nlohmann::json cameraSummaryJson(const CameraSummary& s) {
  nlohmann::json j = nlohmann::json::object();
  j["file"] = s.file;
  j["offset_ms"] = s.offsetMs;
  j["width"] = s.width;
  j["height"] = s.height;
  j["fps"] = s.fps;
  if (s.device) j["device"] = *s.device;
  return j;
}

std::expected<CameraSummary, std::string> cameraSummaryFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected(std::string("camera is not an object"));
  json_fields::ObjectReader r(j, "camera.");
  CameraSummary s;
  auto file = r.string("file");
  if (!file) return std::unexpected(file.error());
  auto offset = r.integer("offset_ms");
  if (!offset) return std::unexpected(offset.error());
  auto width = r.integer("width");
  if (!width) return std::unexpected(width.error());
  auto height = r.integer("height");
  if (!height) return std::unexpected(height.error());
  auto fps = r.integer("fps");
  if (!fps) return std::unexpected(fps.error());
  auto device = r.optString("device");
  if (!device) return std::unexpected(device.error());
  return CameraSummary{*file, *offset, *width, *height, *fps, *device};
}

}  // namespace tal::screen
