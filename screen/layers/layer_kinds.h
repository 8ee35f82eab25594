#pragma once
// The layers the pointer and accessibility side channel writes: each kind's payload file, label,
// retention and header content (with the note texts that travel with the data), and the builders
// every layer header of the recording tool shares.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "screen/capture/take_model.h"
#include "screen/layers/layer_file.h"
#include "screen/layers/ojson.h"

namespace tal::screen {

enum class FocusLayerKind { axEvents, navigation, editActivity, selection, scroll, geometry };

namespace FocusLayerKinds {
inline constexpr std::array<FocusLayerKind, 6> allCases = {FocusLayerKind::axEvents,     FocusLayerKind::navigation,
                                                           FocusLayerKind::editActivity, FocusLayerKind::selection,
                                                           FocusLayerKind::scroll,       FocusLayerKind::geometry};
}  // namespace FocusLayerKinds

std::string_view rawValue(FocusLayerKind k);  // "ax-events", "navigation", …
std::optional<FocusLayerKind> focusLayerKind(std::string_view raw);
std::string_view displayName(FocusLayerKind k);  // "Accessibility events", …
std::string payload(FocusLayerKind k);           // "<kind>.jsonl"
// The kind's header content around the start target's "target_initial" object.
OJSON content(FocusLayerKind k, const OJSON& targetInitial);

// One of the nine layers: its kind, payload file, the label before " — " and its retention.
struct LayerKindInfo {
  std::string_view kind;
  std::string_view payload;
  std::string_view labelPrefix;
  LayerEnvelope::Retention retention;
};
// pointer, ax-tree, keyframe-hints, then the six focus layers, in creation order.
const std::array<LayerKindInfo, 9>& layerKinds();

namespace LayerHeaders {
// The target as it was at start: kind, app and title (not for an area), size, scale, display, and
// for an area its rect; points rounded half away from zero.
OJSON targetInitial(const CaptureTarget& target);
// "Screen area 1280×720", "App · Title" or "App".
std::string labelSuffix(const CaptureTarget& target);
// "<prefix> — <suffix>"
std::string label(std::string_view prefix, const CaptureTarget& target);
// The header's pointer to its payload file.
OJSON refs(std::string_view payloadName);

OJSON pointerContent(const CaptureTarget& target);
// `manualAccessibility` is the manual-accessibility lever's slug ("absent" when none was engaged);
// an area target always says "per-app".
OJSON axTreeContent(const CaptureTarget& target, int64_t snapshotIntervalMs, int64_t maxSnapshotNodes,
                    std::string_view manualAccessibility);
}  // namespace LayerHeaders

}  // namespace tal::screen
