#pragma once
// What may be recorded of a node's text: which elements take typing (whose value is never asked),
// which are secure fields (marked, never valued), what a snapshot node publishes of its labels and
// value, and screen rectangles made relative to the target.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "screen/ax/area_text_policy.h"
#include "screen/ax/ax_reader.h"
#include "screen/capture/take_model.h"
#include "screen/layers/ojson.h"

namespace tal::screen {

namespace SecureField {
inline constexpr std::string_view redactedSlug = "secure";
// Role or subrole contains "Secure" (case-sensitive).
bool isSecure(std::string_view role, std::string_view subrole);
}  // namespace SecureField

namespace TextEntry {
// "AXTextField", "AXTextArea", "AXComboBox", "AXSearchField".
const std::set<std::string, std::less<>>& roles();
bool isEditable(std::string_view role, std::string_view subrole, bool inEditableRegion);
}  // namespace TextEntry

namespace AXNodeText {
struct Published {
  AXNodeInfo info;                   // as read, or with its label fields emptied
  std::optional<std::string> value;  // only when allowed and readable
  std::optional<std::string> redacted;
};
// Empties title, description, DOM id, DOM class and url.
AXNodeInfo withoutLabels(AXNodeInfo info);
// The publishing rule for one snapshot node. `decision` is the area policy's answer for area
// targets (ignored for other targets, which allow everything).
Published publish(const AXUIElement& element, const AXNodeInfo& info, AXReader& reader, const CaptureTarget& target,
                  const AreaTextPolicy::Decision& decision);
}  // namespace AXNodeText

namespace AXText {
// {"x","y","w","h"}: the rectangle from the target frame's top-left corner, rounded half away from
// zero. A coordinate that is not finite, or lies beyond the integer range, is written as null.
OJSON targetFrame(const Rect& rect, const CaptureTarget& target);
std::optional<Rect> rect(const AXValue& value);
}  // namespace AXText

}  // namespace tal::screen
