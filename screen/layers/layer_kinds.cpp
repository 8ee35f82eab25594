#include "screen/layers/layer_kinds.h"

#include <cmath>

#include <fmt/format.h>

namespace tal::screen {

namespace {

constexpr std::string_view kPointerTargetNote =
    "Initial geometry only. A row carrying a `target` object supersedes it from that instant onward — see README "
    "'Geometry changes mid-recording'.";
constexpr std::string_view kCursorNote =
    "cursor names the system cursor on a visible row (arrow, ibeam, pointing-hand, open-hand, closed-hand, crosshair, "
    "resize-left-right, resize-up-down, not-allowed, other), null when it could not be told; never an image. drag: "
    "true marks a grid row sampled with the left button held, absent otherwise. occluded_by: \"talvane\" marks a row "
    "whose point is on the target but under one of the recording app's own windows (the camera bubble): the position "
    "is real; ax_ref is null unless the app-scoped hit-test is known to answer from the app beneath.";
constexpr std::string_view kAxTreeTargetNote =
    "Node frames are target-relative points. Geometry transitions are recorded in the pointer layer's `target` rows; "
    "resolve a snapshot against the most recent one at or before its t_utc.";
constexpr std::string_view kHoverNote =
    "hover = the hit element plus those of its ancestors not already written, emitted the first time a pointer row's "
    "ax_ref has no node row yet, so every pointer ax_ref resolves in this layer; resolve a `parent` ref to the latest "
    "node row for it at or before the snapshot's t_utc";
constexpr std::string_view kPostClickNote =
    "post-click = one snapshot 600 ms after a left button up, anchored on the element then under the pointer (else the "
    "focus, else the window); another click inside that time cancels it and schedules its own";
constexpr std::string_view kRedactionNote =
    "Nothing a person types is read: a node they can type into (role or subrole AXTextField, AXSearchField, AXTextArea "
    "or AXComboBox, a password field, or any node with an AXEditableAncestor) has value null, its value never "
    "requested; its role and label stay. A password field (role or subrole naming Secure) also says redacted "
    "\"secure\". value_max_chars caps displayed, non-editable text.";
constexpr std::string_view kAxRefRule =
    "axn_ + first 16 hex of SHA-256 over the first applicable key: dom|pid|document|role|AXDOMIdentifier; "
    "axid|pid|role|AXIdentifier; chrome|pid|document|ChromeAXNodeId; path|pid|role|subrole|label|ancestry (role:label, "
    "window down to parent). Repeats within one snapshot hash key#k.";
constexpr std::string_view kCoalescingNote =
    "A burst of one note is a leading row at its first notification and a trailing row (stamped when written, "
    "describing where the burst settled) carrying `count`, the notifications it stands for. Every notification is "
    "counted in exactly one row. Never values; value and selection changes of a secure field are dropped whole.";
constexpr std::string_view kUrlRule =
    "scheme, host and path of the page's top-level web area; query, fragment and user info dropped; null outside web "
    "content";
constexpr std::string_view kEditValueNote =
    "chars is AXNumberOfCharacters: that someone typed, never what. AXValue is never read; a secure field has no rows "
    "at all.";
constexpr std::string_view kSelectionLengthNote =
    "length is the whole selection as the app counts it (UTF-16 code units); text is its first 500 characters. A "
    "cleared selection is one row with text \"\" and length 0. Never for an element a person types into (a text field, "
    "text area, combo box, password field, or editable region): what was typed is not read, selected or not.";
constexpr std::string_view kScrollPosNote =
    "pos is the scroll bar's AXValue, 0 at the top or left and 1 at the bottom or right; visible_fraction is its "
    "knob's share of the bar, null when the bar has none. An area's first reading is a baseline, not a row.";
constexpr std::string_view kGeometryFrameNote =
    "The target's frame in global points (top-left origin, whole points), at start and on every change of frame, "
    "display, backing scale or on-screen state.";
constexpr std::string_view kAreaScope =
    "hit element's ancestors to its window (or application, for the menu bar and Dock), its siblings, its descendants "
    "to depth 2; any application under the pointer except the recording app";
constexpr std::string_view kWindowScope =
    "hit element's ancestors to the window, its siblings, its descendants to depth 2";

int64_t roundPoints(double v) {
  return static_cast<int64_t>(std::round(v));
}

OJSON strings(std::initializer_list<std::string_view> items) {
  OJSON::Array a;
  for (const auto s : items) a.push_back(OJSON::s(s));
  return OJSON::array(std::move(a));
}

}  // namespace

std::string_view rawValue(FocusLayerKind k) {
  switch (k) {
    case FocusLayerKind::axEvents:
      return "ax-events";
    case FocusLayerKind::navigation:
      return "navigation";
    case FocusLayerKind::editActivity:
      return "edit-activity";
    case FocusLayerKind::selection:
      return "selection";
    case FocusLayerKind::scroll:
      return "scroll";
    case FocusLayerKind::geometry:
      return "geometry";
  }
  return "ax-events";
}

std::optional<FocusLayerKind> focusLayerKind(std::string_view raw) {
  for (const auto k : FocusLayerKinds::allCases) {
    if (rawValue(k) == raw) return k;
  }
  return std::nullopt;
}

std::string_view displayName(FocusLayerKind k) {
  switch (k) {
    case FocusLayerKind::axEvents:
      return "Accessibility events";
    case FocusLayerKind::navigation:
      return "Navigation";
    case FocusLayerKind::editActivity:
      return "Edit activity";
    case FocusLayerKind::selection:
      return "Selection";
    case FocusLayerKind::scroll:
      return "Scroll";
    case FocusLayerKind::geometry:
      return "Target geometry";
  }
  return "";
}

std::string payload(FocusLayerKind k) {
  return std::string(rawValue(k)) + ".jsonl";
}

const std::array<LayerKindInfo, 9>& layerKinds() {
  using R = LayerEnvelope::Retention;
  static const std::array<LayerKindInfo, 9> kinds = {{
      {"pointer", "pointer.jsonl", "Pointer", R::sacred},
      {"ax-tree", "ax.jsonl", "Accessibility tree", R::sacred},
      {"keyframe-hints", "keyframe-hints.jsonl", "Keyframe hints", R::derived},
      {"ax-events", "ax-events.jsonl", "Accessibility events", R::sacred},
      {"navigation", "navigation.jsonl", "Navigation", R::sacred},
      {"edit-activity", "edit-activity.jsonl", "Edit activity", R::sacred},
      {"selection", "selection.jsonl", "Selection", R::sacred},
      {"scroll", "scroll.jsonl", "Scroll", R::sacred},
      {"geometry", "geometry.jsonl", "Target geometry", R::sacred},
  }};
  return kinds;
}

OJSON content(FocusLayerKind k, const OJSON& targetInitial) {
  OJSON::Object o{{"kind", OJSON::s(rawValue(k))}};
  if (k == FocusLayerKind::selection) o.emplace_back("coord_space", OJSON::s("target"));
  if (k == FocusLayerKind::geometry) o.emplace_back("coord_space", OJSON::s("global"));
  o.emplace_back("refs", LayerHeaders::refs(payload(k)));
  o.emplace_back("target_initial", targetInitial);
  switch (k) {
    case FocusLayerKind::axEvents:
      o.emplace_back("notes", strings({"focus-changed", "value-changed", "title-changed", "menu-item-selected",
                                       "sheet-created", "window-created", "selection-changed", "layout-changed"}));
      o.emplace_back("max_rows_per_s", OJSON::i(20));
      o.emplace_back("text_max_chars", OJSON::i(120));
      o.emplace_back("coalescing_note", OJSON::s(kCoalescingNote));
      break;
    case FocusLayerKind::navigation:
      o.emplace_back("url_rule", OJSON::s(kUrlRule));
      break;
    case FocusLayerKind::editActivity:
      o.emplace_back("poll_hz", OJSON::i(4));
      o.emplace_back("value_note", OJSON::s(kEditValueNote));
      break;
    case FocusLayerKind::selection:
      o.emplace_back("text_max_chars", OJSON::i(500));
      o.emplace_back("length_note", OJSON::s(kSelectionLengthNote));
      break;
    case FocusLayerKind::scroll:
      o.emplace_back("poll_hz", OJSON::i(4));
      o.emplace_back("min_change", OJSON::d(0.01));
      o.emplace_back("pos_note", OJSON::s(kScrollPosNote));
      break;
    case FocusLayerKind::geometry:
      o.emplace_back("frame_note", OJSON::s(kGeometryFrameNote));
      break;
  }
  return OJSON::object(std::move(o));
}

namespace LayerHeaders {

OJSON targetInitial(const CaptureTarget& t) {
  const auto w = roundPoints(t.frame.w());
  const auto h = roundPoints(t.frame.h());
  const OJSON size = OJSON::object({{"w", OJSON::i(w)}, {"h", OJSON::i(h)}});
  if (t.kind == CaptureTarget::Kind::area) {
    return OJSON::object({{"kind", OJSON::s("area")},
                          {"size", size},
                          {"backing_scale", OJSON::d(t.backingScale)},
                          {"display_id", OJSON::s(t.displayIDString())},
                          {"rect", OJSON::object({{"x", OJSON::i(roundPoints(t.frame.minX()))},
                                                  {"y", OJSON::i(roundPoints(t.frame.minY()))},
                                                  {"w", OJSON::i(w)},
                                                  {"h", OJSON::i(h)}})}});
  }
  return OJSON::object({{"kind", OJSON::s(rawValue(t.kind))},
                        {"app", OJSON::s(t.app)},
                        {"title", OJSON::s(t.title)},
                        {"size", size},
                        {"backing_scale", OJSON::d(t.backingScale)},
                        {"display_id", OJSON::s(t.displayIDString())}});
}

std::string labelSuffix(const CaptureTarget& t) {
  if (t.kind == CaptureTarget::Kind::area) {
    return fmt::format("Screen area {}\u00d7{}", roundPoints(t.frame.w()), roundPoints(t.frame.h()));
  }
  if (!t.title.empty()) return t.app + " \u00b7 " + t.title;
  return t.app;
}

std::string label(std::string_view prefix, const CaptureTarget& t) {
  return std::string(prefix) + " \u2014 " + labelSuffix(t);
}

OJSON refs(std::string_view payloadName) {
  return OJSON::array({OJSON::object(
      {{"ref", OJSON::s("git-file")}, {"path", OJSON::s(payloadName)}, {"mime", OJSON::s("application/x-ndjson")}})});
}

OJSON pointerContent(const CaptureTarget& t) {
  return OJSON::object({{"kind", OJSON::s("pointer")},
                        {"sample_hz", OJSON::i(10)},
                        {"coord_space", OJSON::s("target")},
                        {"refs", refs("pointer.jsonl")},
                        {"target_initial", targetInitial(t)},
                        {"target_note", OJSON::s(kPointerTargetNote)},
                        {"cursor_note", OJSON::s(kCursorNote)}});
}

OJSON axTreeContent(const CaptureTarget& t, int64_t snapshotIntervalMs, int64_t maxSnapshotNodes,
                    std::string_view manualAccessibility) {
  const bool area = t.kind == CaptureTarget::Kind::area;
  const OJSON policy =
      OJSON::object({{"triggers", area ? strings({"click", "post-click", "interval", "hover"})
                                       : strings({"click", "post-click", "focus-change", "interval", "hover"})},
                     {"hover_note", OJSON::s(kHoverNote)},
                     {"post_click_note", OJSON::s(kPostClickNote)},
                     {"post_click_delay_ms", OJSON::i(600)},
                     {"interval_ms", OJSON::i(snapshotIntervalMs)},
                     {"scope", OJSON::s(area ? kAreaScope : kWindowScope)},
                     {"max_nodes", OJSON::i(maxSnapshotNodes)},
                     {"value_max_chars", OJSON::i(200)}});
  return OJSON::object({{"kind", OJSON::s("ax-tree")},
                        {"coord_space", OJSON::s("target")},
                        {"refs", refs("ax.jsonl")},
                        {"target_initial", targetInitial(t)},
                        {"target_note", OJSON::s(kAxTreeTargetNote)},
                        {"snapshot_policy", policy},
                        {"redaction_note", OJSON::s(kRedactionNote)},
                        {"ax_ref_rule", OJSON::s(kAxRefRule)},
                        {"manual_accessibility", OJSON::s(area ? std::string_view("per-app") : manualAccessibility)}});
}

}  // namespace LayerHeaders
}  // namespace tal::screen
