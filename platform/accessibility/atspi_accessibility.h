#pragma once
// The accessibility interface on AT-SPI (libatspi over the session's accessibility bus), for X11
// desktops.
//
// libatspi is not thread-safe and initialises once per process: one thread of the process owns it
// and makes every call; the interface's calls hand their work to that thread and wait for it.
// Requests are bounded by libatspi's own timeout, set to 0.5 s (per process: a per-element
// timeout has no counterpart and is accepted without effect).
//
// Attribute names map to AT-SPI as follows:
//   AXRole            by a table of role names (push button → AXButton, single-/multi-line text →
//                     AXTextField/AXTextArea, password text → AXTextField, frame/window/dialog →
//                     AXWindow, application → AXApplication, scroll pane → AXScrollArea, document
//                     web → AXWebArea, else "AX" and the role in CamelCase)
//   AXSubrole         AXSecureTextField for password text
//   AXTitle           the name; an editable or password node takes it only from its labelled-by
//                     relation, since toolkits may name a text node by its content
//   AXDescription     the description
//   AXPosition/Size   the component's screen extents; a window's are its X client area (without
//                     the window manager's frame), as the window list reports it
//   AXEnabled/Focused the enabled and focused states
//   AXDOMIdentifier, AXDOMClassList   the object attributes "id" and "class"
//   AXURL             a document's address (its document attribute DocURL, else URI, as WebKitGTK
//                     names it), or a link's URI
//   AXIdentifier      the accessible id
//   AXNumberOfCharacters  the text's character count
//   AXParent          the parent (an application has none)
//   AXEditableAncestor    the node itself or the nearest ancestor in the editable state
//   AXChildren, AXWindows (window children of an application), AXFocusedUIElement (through
//                     Collection, on the focused state)
//   AXValue           a text's content; a value's position between its bounds, in 0…1
//   AXSelectedText, AXStringForRange (parameterized, a range of characters)
//   AXSelectedTextRange  the Text interface's first selection (offsets in characters), or the caret
//                     as an empty range; AXBoundsForRange (parameterized) the range's screen extents
// Notifications (createObserver): AXFocusedUIElementChanged ← object:state-changed:focused (set);
// AXValueChanged ← object:text-changed:* and the accessible-value property; AXTitleChanged ← the
// accessible-name property; AXMenuItemSelected ← object:state-changed:selected of a menu item;
// AXSheetCreated ← window:create of a dialog or alert, AXWindowCreated ← any other window:create;
// AXSelectedTextChanged ← object:text-selection-changed; AXLayoutChanged ← object:bounds-changed.
// Only events of the observed process are kept, and of each only its source and kind.
//   AXFocusedApplication on the system-wide element: the application of the active X window
// An editable or password node answers AXValue, AXSelectedText and AXStringForRange with noValue
// without asking its application. ChromeAXNodeId, AXVisibleCharacterRange and
// AXManualAccessibility have no counterpart (attributeUnsupported).
//
// Element-at descends from the application's window at the point while a child answers, and into
// a tree another process embeds there (a web view's page) through the only child covering the
// point; on the system-wide element it goes through the X top-level window at the point and its
// _NET_WM_PID.
// Errors: no reply in time → cannotComplete, object or application gone → invalidUIElement, no
// such interface → attributeUnsupported or noValue, no accessibility bus → apiDisabled.

#include <memory>
#include <string>

#include "platform/accessibility/accessibility.h"

namespace platform::accessibility {

class AtspiAccessibility final : public Accessibility {
 public:
  // Starts (once per process) the thread that owns libatspi, on the session bus of the
  // environment, and connects to the X display `display` (nullptr: $DISPLAY) for window geometry,
  // the window at a point and the active window. Nothing when libatspi cannot be initialised.
  static std::unique_ptr<AtspiAccessibility> open(const char* display = nullptr, std::string* why = nullptr);
  ~AtspiAccessibility() override;

  Element application(int32_t pid) override;
  Element systemWide() override;
  AXError setMessagingTimeout(const Element& element, float seconds) override;
  Result<Value> copyAttributeValue(const Element& element, std::string_view attribute) override;
  Result<std::vector<Value>> copyMultipleAttributeValues(const Element& element,
                                                         std::span<const std::string_view> attributes,
                                                         bool stopOnError) override;
  Result<std::vector<Value>> copyAttributeValues(const Element& element, std::string_view attribute, int64_t index,
                                                 int64_t maxValues) override;
  Result<Value> copyParameterizedAttributeValue(const Element& element, std::string_view attribute,
                                                const Value& parameter) override;
  Result<Element> copyElementAtPosition(const Element& element, float x, float y) override;
  AXError setAttributeValue(const Element& element, std::string_view attribute, const Value& value) override;
  Result<int32_t> getPid(const Element& element) override;
  // The registry answers.
  bool isProcessTrusted() override;
  // Nothing when the process has no application on the accessibility bus.
  std::unique_ptr<NotificationObserver> createObserver(int32_t pid, NotificationObserver::Callback callback) override;

 private:
  AtspiAccessibility() = default;
};

}  // namespace platform::accessibility
