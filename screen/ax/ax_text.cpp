#include "screen/ax/ax_text.h"

#include <cmath>

namespace tal::screen {

bool SecureField::isSecure(std::string_view role, std::string_view subrole) {
  return role.find("Secure") != std::string_view::npos || subrole.find("Secure") != std::string_view::npos;
}

const std::set<std::string, std::less<>>& TextEntry::roles() {
  static const std::set<std::string, std::less<>> kRoles = {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField"};
  return kRoles;
}

bool TextEntry::isEditable(std::string_view role, std::string_view subrole, bool inEditableRegion) {
  return inEditableRegion || roles().contains(role) || roles().contains(subrole) ||
         SecureField::isSecure(role, subrole);
}

AXNodeInfo AXNodeText::withoutLabels(AXNodeInfo info) {
  info.title.clear();
  info.desc.clear();
  info.domID.clear();
  info.domClass.clear();
  info.url.clear();
  return info;
}

AXNodeText::Published AXNodeText::publish(const AXUIElement& element, const AXNodeInfo& info, AXReader& reader,
                                          const CaptureTarget& target, const AreaTextPolicy::Decision& decision) {
  const bool entry = TextEntry::isEditable(info.role, info.subrole, info.inEditableRegion);
  const bool area = target.kind == CaptureTarget::Kind::area;
  const bool labels = !area || decision.labels;
  const bool value = !area || decision.value;
  Published out;
  out.info = labels ? info : withoutLabels(info);
  if (value && !entry) out.value = reader.value(element, info);
  if (SecureField::isSecure(info.role, info.subrole)) out.redacted = std::string(SecureField::redactedSlug);
  return out;
}

namespace {
OJSON rounded(double v) {
  const double r = std::round(v);
  if (!std::isfinite(r) || std::fabs(r) >= 9.2e18) return OJSON::null();
  return OJSON::i(static_cast<int64_t>(r));
}
}  // namespace

OJSON AXText::targetFrame(const Rect& rect, const CaptureTarget& target) {
  return OJSON::object({{"x", rounded(rect.minX() - target.frame.minX())},
                        {"y", rounded(rect.minY() - target.frame.minY())},
                        {"w", rounded(rect.w())},
                        {"h", rounded(rect.h())}});
}

std::optional<Rect> AXText::rect(const AXValue& value) {
  if (const auto* r = std::get_if<platform::accessibility::Rect>(&value)) {
    return Rect{r->origin.x, r->origin.y, r->size.width, r->size.height};
  }
  return std::nullopt;
}

}  // namespace tal::screen
