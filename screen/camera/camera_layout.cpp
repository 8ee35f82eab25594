#include "screen/camera/camera_layout.h"

#include "screen/layers/layer_kinds.h"

namespace tal::screen {

CameraRect CameraLayoutState::start() {
  lastRow_ = desired_;
  return desired_;
}

std::optional<CameraRect> CameraLayoutState::presenter(CameraRect rect) {
  desired_ = rect;
  CameraRect row = rect;
  row.visible = rect.visible && !lost_;
  if (lastRow_ && *lastRow_ == row) return std::nullopt;
  lastRow_ = row;
  return row;
}

std::optional<CameraRect> CameraLayoutState::cameraLost() {
  if (lost_) return std::nullopt;
  lost_ = true;
  CameraRect row = desired_;
  row.visible = false;
  row.reason = CameraRect::Reason::cameraLost;
  lastRow_ = row;
  return row;
}

std::optional<CameraRect> CameraLayoutState::cameraReturned() {
  if (!lost_) return std::nullopt;
  lost_ = false;
  CameraRect row = desired_;
  row.reason = CameraRect::Reason::start;
  lastRow_ = row;
  return row;
}

namespace CameraLayoutRows {
OJSON row(std::string_view tUTC, int64_t tMs, const CameraRect& r) {
  return OJSON::object({{"t_utc", OJSON::s(tUTC)},
                        {"t_ms", OJSON::i(tMs)},
                        {"x", OJSON::d(r.x)},
                        {"y", OJSON::d(r.y)},
                        {"size", OJSON::d(r.size)},
                        {"visible", OJSON::b(r.visible)},
                        {"reason", OJSON::s(rawValue(r.reason))}});
}
}  // namespace CameraLayoutRows

namespace CameraLayout {

const std::set<std::string, std::less<>>& shapes() {
  static const std::set<std::string, std::less<>> kShapes = {"circle", "rounded-square", "rounded-16x9"};
  return kShapes;
}

OJSON content(std::string_view shape, bool mirrorPreview, const CaptureTarget& target) {
  OJSON::Array reasons;
  for (auto r : {CameraRect::Reason::start, CameraRect::Reason::drag, CameraRect::Reason::hidden,
                 CameraRect::Reason::cameraLost}) {
    reasons.push_back(OJSON::s(rawValue(r)));
  }
  return OJSON::object({{"kind", OJSON::s(kind)},
                        {"coord_space", OJSON::s("target-normalized")},
                        {"safe_margin", OJSON::d(0.05)},
                        {"shape", OJSON::s(shape)},
                        {"mirror_preview", OJSON::b(mirrorPreview)},
                        {"mirror_recording", OJSON::b(false)},
                        {"refs", LayerHeaders::refs(payload)},
                        {"target_initial", LayerHeaders::targetInitial(target)},
                        {"reasons", OJSON::array(std::move(reasons))},
                        {"placement_note", OJSON::s(placementNote)}});
}

LayerEnvelope envelope(const EnvelopeInput& in) {
  return LayerEnvelope{in.layerID,
                       in.conversationID,
                       std::string(kind),
                       LayerHeaders::label("Camera layout", in.target),
                       LayerEnvelope::Retention::sacred,
                       RFC3339::string(in.t0UTC),
                       SourceBinding{"recording-capture", in.recordingRef.value_or(in.takeID), in.takeID},
                       content(in.shape, in.mirrorPreview, in.target)};
}

}  // namespace CameraLayout

}  // namespace tal::screen
