#include "screen/ax/ax_reader.h"

#include <cmath>

#include <utf8proc.h>

#include "base/url_components.h"
#include "screen/ax/ax_text.h"

namespace tal::screen {

namespace ax = platform::accessibility;
using ax::AXError;

const std::array<std::string_view, 16> AXReader::attributes = {"AXRole",          "AXSubrole",
                                                               "AXTitle",         "AXDescription",
                                                               "AXPosition",      "AXSize",
                                                               "AXEnabled",       "AXFocused",
                                                               "AXDOMIdentifier", "AXDOMClassList",
                                                               "AXURL",           "ChromeAXNodeId",
                                                               "AXIdentifier",    "AXNumberOfCharacters",
                                                               "AXParent",        "AXEditableAncestor"};

std::string firstCharacters(std::string_view text, size_t max) {
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  utf8proc_ssize_t pos = 0;
  utf8proc_int32_t previous = -1, state = 0;
  size_t count = 0;
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(data + pos, size - pos, &cp);
    if (n <= 0) n = 1, cp = 0xFFFD;
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) {
      if (count == max) return std::string(text.substr(0, static_cast<size_t>(pos)));
      ++count;
    }
    previous = cp;
    pos += n;
  }
  return std::string(text);
}

namespace {

std::string textOf(const AXValue& v) {
  if (const auto* t = v.text()) return *t;
  return {};
}

// URLs leave the reader without their user information: a page's credentials never reach a take.
std::string urlText(const ax::Url& url) {
  return base::UrlComponents::withoutUserInfo(url.absolute);
}

}  // namespace

AXReader::AXReader(ax::Accessibility& platform, const base::Clock& hostClock, int32_t pid)
    : ax_(platform), clock_(hostClock), pid_(pid), app_(platform.application(pid)) {
  ax_.setMessagingTimeout(app_, kTimeoutSeconds);
}

void AXReader::noteError(AXError error) {
  if (error != AXError::cannotComplete) return;
  ++timeouts_;
  breakerUntilNs_ = hostNowNs() + kBreakerNs;
}

std::optional<AXValue> AXReader::attribute(const AXUIElement& element, std::string_view name) {
  ++calls_;
  auto v = ax_.copyAttributeValue(element, name);
  if (!v) {
    noteError(v.error());
    return std::nullopt;
  }
  return std::move(*v);
}

std::optional<AXValue> AXReader::parameterizedAttribute(const AXUIElement& element, std::string_view name,
                                                        const AXValue& parameter) {
  ++calls_;
  auto v = ax_.copyParameterizedAttributeValue(element, name, parameter);
  if (!v) {
    noteError(v.error());
    return std::nullopt;
  }
  return std::move(*v);
}

std::optional<AXNodeInfo> AXReader::info(const AXUIElement& element) {
  ++calls_;
  ax_.setMessagingTimeout(element, kTimeoutSeconds);
  auto values = ax_.copyMultipleAttributeValues(element, attributes, false);
  if (!values) {
    noteError(values.error());
    return std::nullopt;
  }
  if (values->size() != attributes.size()) return std::nullopt;
  AXNodeInfo n;
  for (size_t i = 0; i < values->size(); ++i) {
    const AXValue& v = (*values)[i];
    if (v.isNull() || std::holds_alternative<ax::ErrorValue>(v)) continue;
    switch (i) {
      case 0:
        n.role = textOf(v);
        break;
      case 1:
        n.subrole = textOf(v);
        break;
      case 2:
        n.title = textOf(v);
        break;
      case 3:
        n.desc = textOf(v);
        break;
      case 4:
        if (const auto* p = std::get_if<ax::Point>(&v)) n.position = Point{p->x, p->y};
        break;
      case 5:
        if (const auto* s = std::get_if<ax::Size>(&v)) n.size = *s;
        break;
      case 6:
        if (const auto b = v.number()) n.enabled = *b != 0;
        break;
      case 7:
        if (const auto b = v.number()) n.focused = *b != 0;
        break;
      case 8:
        n.domID = textOf(v);
        break;
      case 9:
        if (const auto* a = v.array()) {
          for (const auto& item : a->items) {
            if (!item.text()) continue;
            if (!n.domClass.empty()) n.domClass += ' ';
            n.domClass += *item.text();
          }
        } else {
          n.domClass = textOf(v);
        }
        break;
      case 10:
        if (const auto* u = std::get_if<ax::Url>(&v)) {
          n.url = urlText(*u);
        } else if (v.text()) {
          n.url = base::UrlComponents::withoutUserInfo(*v.text());
        }
        break;
      case 11:
        if (const auto* t = v.text()) {
          n.chromeNodeID = *t;
        } else if (const auto* num = std::get_if<ax::Number>(&v)) {
          n.chromeNodeID = AXValue::decimal(num->value);
        }
        break;
      case 12:
        n.axIdentifier = textOf(v);
        break;
      case 13:
        if (const auto num = v.number()) n.numberOfCharacters = static_cast<int64_t>(*num);
        break;
      case 14:
        if (const auto* e = v.element(); e && *e) n.parent = *e;
        break;
      case 15:
        n.inEditableRegion = v.element() != nullptr && *v.element() != nullptr;
        break;
      default:
        break;
    }
  }
  return n;
}

std::optional<std::string> AXReader::value(const AXUIElement& element, const AXNodeInfo& info) {
  if (info.inEditableRegion) return std::nullopt;
  if (TextEntry::roles().contains(info.role) || TextEntry::roles().contains(info.subrole)) return std::nullopt;
  if (info.role.find("Secure") != std::string::npos || info.subrole.find("Secure") != std::string::npos) {
    return std::nullopt;
  }
  if (!info.numberOfCharacters || *info.numberOfCharacters <= static_cast<int64_t>(kValueCharacters)) {
    const auto v = attribute(element, "AXValue");
    if (!v) return std::nullopt;
    if (const auto* t = v->text()) {
      if (t->empty()) return std::nullopt;
      return firstCharacters(*t, kValueCharacters);
    }
    // A Boolean is a number here too ("1" or "0"), as for a check box.
    if (const auto num = v->number()) return AXValue::decimal(*num);
    if (const auto* u = std::get_if<ax::Url>(&*v)) return firstCharacters(urlText(*u), kValueCharacters);
    return std::nullopt;
  }
  ax::Range range{0, static_cast<int64_t>(kValueCharacters)};
  if (const auto visible = attribute(element, "AXVisibleCharacterRange")) {
    if (const auto r = cfRange(*visible)) {
      range = {r->location, std::min<int64_t>(r->length, static_cast<int64_t>(kValueCharacters))};
      if (range.length < 1) return std::nullopt;
    }
  }
  const auto text = parameterizedAttribute(element, "AXStringForRange", AXValue(range));
  if (!text || !text->text()) return std::nullopt;
  return firstCharacters(*text->text(), kValueCharacters);
}

std::vector<AXUIElement> AXReader::children(const AXUIElement& element, int64_t max) {
  if (max < 1) return {};
  ++calls_;
  auto values = ax_.copyAttributeValues(element, "AXChildren", 0, max);
  if (!values) {
    noteError(values.error());
    return {};
  }
  std::vector<AXUIElement> out;
  for (auto& v : *values) {
    if (const auto* e = v.element(); e && *e) out.push_back(*e);
  }
  return out;
}

std::optional<AXUIElement> AXReader::hitTest(Point point) {
  ++calls_;
  auto e = ax_.copyElementAtPosition(app_, static_cast<float>(point.x), static_cast<float>(point.y));
  if (!e) {
    noteError(e.error());
    return std::nullopt;
  }
  if (!*e) return std::nullopt;
  return *e;
}

std::optional<AXUIElement> AXReader::focusedElement() {
  const auto v = attribute(app_, "AXFocusedUIElement");
  if (!v || !v->element() || !*v->element()) return std::nullopt;
  return *v->element();
}

std::optional<std::pair<AXUIElement, AXNodeInfo>> AXReader::window(const Rect& matching, double tolerance) {
  const auto v = attribute(app_, "AXWindows");
  if (!v || !v->array()) return std::nullopt;
  std::vector<AXUIElement> windows;
  for (const auto& item : v->array()->items) {
    if (const auto* e = item.element(); e && *e) windows.push_back(*e);
  }
  for (const auto& w : windows) {
    auto record = info(w);
    if (!record) continue;
    const auto frame = record->frame();
    if (!frame) continue;
    if (framesMatch(*frame, matching, tolerance)) return std::make_pair(w, std::move(*record));
  }
  return std::nullopt;
}

std::optional<std::vector<AXChainLink>> AXReader::chain(const AXUIElement& from, int maxDepth, bool applicationRoot) {
  if (maxDepth < 1) return std::nullopt;
  AXUIElement current = from;
  std::vector<AXChainLink> links;
  while (true) {
    auto record = info(current);
    if (!record) return std::nullopt;
    links.push_back(AXChainLink{current, *record});
    if (record->role == "AXWindow") return links;
    if (record->role == "AXApplication") {
      if (applicationRoot && links.size() > 1) return links;
      return std::nullopt;
    }
    if (!record->parent || static_cast<int>(links.size()) >= maxDepth) return std::nullopt;
    current = *record->parent;
  }
}

bool AXReader::framesMatch(const Rect& a, const Rect& b, double tolerance) {
  return std::fabs(a.minX() - b.minX()) <= tolerance && std::fabs(a.minY() - b.minY()) <= tolerance &&
         std::fabs(a.w() - b.w()) <= tolerance && std::fabs(a.h() - b.h()) <= tolerance;
}

std::optional<ax::Range> AXReader::cfRange(const AXValue& value) {
  if (const auto* r = std::get_if<ax::Range>(&value)) return *r;
  return std::nullopt;
}

}  // namespace tal::screen
