#pragma once
// The accessibility interface of other applications, element by element and attribute by attribute
// name ("AXRole", "AXChildren", ...): reads of single, several and parameterized attributes, bounded
// child lists, the element at a screen point, writes, the process of an element and whether this
// process may ask at all. Two backends: a simulated desktop of fixture applications (tests) and
// AT-SPI over the session's accessibility bus (X11).
//
// Every call may block for up to the element's messaging timeout. Failures come back as the
// interface's error codes; nothing throws.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform::accessibility {

enum class AXError : int32_t {
  success = 0,
  failure = -25200,
  illegalArgument = -25201,
  invalidUIElement = -25202,  // the object is gone
  cannotComplete = -25204,    // the application did not answer in time
  attributeUnsupported = -25205,
  notificationUnsupported = -25207,
  notificationAlreadyRegistered = -25209,
  notificationNotRegistered = -25210,
  apiDisabled = -25211,  // no accessibility bus or registry to ask
  noValue = -25212,
};

// One element of some application's tree, or an application, or the whole desktop. Handles are
// shared; two handles may name the same element (compare with sameElement).
class ElementObject {
 public:
  virtual ~ElementObject() = default;
  virtual bool sameAs(const ElementObject& other) const = 0;
  // A short name for logs and test failures.
  virtual std::string debugName() const = 0;
};
using Element = std::shared_ptr<const ElementObject>;
bool sameElement(const Element& a, const Element& b);

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};
struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  Point origin;
  Size size;
  bool operator==(const Rect&) const = default;
};
struct Range {
  int64_t location = 0;
  int64_t length = 0;
  bool operator==(const Range&) const = default;
};
struct Url {
  std::string absolute;
  bool operator==(const Url&) const = default;
};
struct Number {
  double value = 0;
  bool operator==(const Number&) const = default;
};
// An attribute that could not be read, in its slot of a read of several attributes.
struct ErrorValue {
  AXError code = AXError::noValue;
  bool operator==(const ErrorValue&) const = default;
};

struct Value;
struct Array {
  std::vector<Value> items;
  bool operator==(const Array& other) const;
};

struct Value : std::variant<std::monostate, std::string, Number, bool, Url, Point, Size, Rect, Range, Element, Array,
                            ErrorValue> {
  using variant::variant;
  bool isNull() const { return std::holds_alternative<std::monostate>(*this); }
  const std::string* text() const { return std::get_if<std::string>(this); }
  const Element* element() const { return std::get_if<Element>(this); }
  const Array* array() const { return std::get_if<Array>(this); }
  // Numbers and Booleans (a Boolean is a number to the interface).
  std::optional<double> number() const;
  // The decimal form of a number: integral values without a fraction ("42"), others shortest.
  static std::string decimal(double value);
};

template <typename T>
using Result = std::expected<T, AXError>;

// The notifications of one application process ("AXFocusedUIElementChanged", "AXValueChanged", ...),
// registered by name and delivered by whoever runs the slices: the callback runs on that thread.
// A delivery hands on only the notification's element and name, never what changed.
class NotificationObserver {
 public:
  using Callback = std::function<void(const Element& element, std::string_view notification)>;
  virtual ~NotificationObserver() = default;
  // `element` is the application element of the observed process.
  virtual AXError addNotification(const Element& element, std::string_view notification) = 0;
  virtual AXError removeNotification(const Element& element, std::string_view notification) = 0;
  // Delivers what has arrived, and what arrives for at most `seconds`, on the calling thread;
  // returns early when woken.
  virtual void runSlice(double seconds) = 0;
  // Makes the running slice, or else the next one, return at once. Any thread.
  virtual void wake() = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;

  // The application element of a process (made whether or not the process exists).
  virtual Element application(int32_t pid) = 0;
  // The element of the whole desktop: element-at over every application, "AXFocusedApplication".
  virtual Element systemWide() = 0;
  // Bounds every later request on this element (0 restores the default).
  virtual AXError setMessagingTimeout(const Element& element, float seconds) = 0;

  virtual Result<Value> copyAttributeValue(const Element& element, std::string_view attribute) = 0;
  // One request for several attributes. With stopOnError false a missing attribute does not fail
  // the request: its slot holds an ErrorValue.
  virtual Result<std::vector<Value>> copyMultipleAttributeValues(const Element& element,
                                                                 std::span<const std::string_view> attributes,
                                                                 bool stopOnError) = 0;
  // At most maxValues members of an array attribute, from index on.
  virtual Result<std::vector<Value>> copyAttributeValues(const Element& element, std::string_view attribute,
                                                         int64_t index, int64_t maxValues) = 0;
  virtual Result<Value> copyParameterizedAttributeValue(const Element& element, std::string_view attribute,
                                                        const Value& parameter) = 0;
  // The deepest element at a global screen point (top-left origin), asked of an application
  // element or of the system-wide element.
  virtual Result<Element> copyElementAtPosition(const Element& element, float x, float y) = 0;
  virtual AXError setAttributeValue(const Element& element, std::string_view attribute, const Value& value) = 0;
  virtual Result<int32_t> getPid(const Element& element) = 0;
  // Whether this process may use the interface at all.
  virtual bool isProcessTrusted() = 0;

  // An observer of one process's notifications; nothing when none can be made.
  virtual std::unique_ptr<NotificationObserver> createObserver(int32_t /*pid*/, NotificationObserver::Callback) {
    return nullptr;
  }
};

}  // namespace platform::accessibility
