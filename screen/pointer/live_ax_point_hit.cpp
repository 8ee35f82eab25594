#include "screen/pointer/live_ax_point_hit.h"

#include <utility>

namespace tal::screen {

namespace ax = platform::accessibility;

namespace {

constexpr float kMessagingTimeoutSeconds = 0.5f;

// The attribute as text when it reads as text; nothing for an error or another kind of value.
std::optional<std::string> textAttribute(ax::Accessibility& a, const ax::Element& element, std::string_view name) {
  const auto value = a.copyAttributeValue(element, name);
  if (!value || !value->text()) return std::nullopt;
  return *value->text();
}

}  // namespace

bool LiveAXPointHitTester::trusted() const {
  return ax_.isProcessTrusted();
}

AXPointHit LiveAXPointHitTester::systemWide(Point p) {
  return hitTest(ax_.systemWide(), p);
}

AXPointHit LiveAXPointHitTester::application(int32_t pid, Point p) {
  return hitTest(ax_.application(pid), p);
}

AXPointHit LiveAXPointHitTester::hitTest(const ax::Element& element, Point p) {
  ax_.setMessagingTimeout(element, kMessagingTimeoutSeconds);
  const auto hit = ax_.copyElementAtPosition(element, static_cast<float>(p.x), static_cast<float>(p.y));
  AXPointHit out;
  if (!hit || !*hit) {
    out.error = axErrorSlug(hit ? AXErrorCode::success : static_cast<int32_t>(hit.error()));
    return out;
  }
  out.pid = ax_.getPid(*hit).value_or(0);
  out.role = textAttribute(ax_, *hit, "AXRole");
  out.subrole = textAttribute(ax_, *hit, "AXSubrole");
  return out;
}

}  // namespace tal::screen
