#pragma once
// A simulated desktop for tests: fixture applications whose trees are written with the interface's
// own attribute names, for example
//   {"id":"app","AXRole":"AXApplication","children":[
//     {"id":"w1","AXRole":"AXWindow","AXTitle":"Doc","AXPosition":{"x":0,"y":0},"AXSize":{"w":800,"h":600},
//      "children":[{"id":"n7","AXRole":"AXButton","AXTitle":"OK"}]}]}
// Values: texts, numbers, Booleans, {"x","y"} points, {"w","h"} sizes, {"x","y","w","h"} rects,
// {"location","length"} ranges, {"url":…} URLs, {"ref":id} elements, {"error":code} unreadable
// slots, and arrays of these. "AXParent", "AXChildren" and the application's "AXWindows" follow
// from the tree; a fixture may still override any of them. "AXStringForRange" slices "AXValue";
// "AXBoundsForRange" answers the node's attribute of that name for any range.
//
// It logs every (element, attribute) request, so a test can prove what was never asked. Time is
// virtual: each request may cost a latency, an application can be made not to answer for a spell
// (each request then costs its messaging timeout), and mutations can be timed.
//
// Notifications are scripted per process,
//   [{"at_ms":0,"pid":42,"name":"AXValueChanged","element":"f1"}, ...]
// with at_ms counted from the clock's reading when the desktop was made (due at once without a
// clock). A slice of an observer of that process delivers each due one whose name it registered
// and drops the others. Observers can be made to fail, names to be refused, and every
// registration and removal is logged.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/accessibility/accessibility.h"

namespace platform::accessibility {

class SimAccessibility final : public Accessibility {
 public:
  // Requests advance `clock` (when given) by their latency and by the messaging timeout in a spell.
  explicit SimAccessibility(tal::base::ManualClock* clock = nullptr);
  ~SimAccessibility() override;

  // Adds an application (front-most first for system-wide element-at); false for malformed JSON.
  bool addApplication(int32_t pid, std::string_view json);

  enum class Kind { attribute, multiple, values, parameterized, elementAt, set };
  struct Request {
    std::string element;  // node id ("<system-wide>" for the desktop)
    std::string attribute;
    Kind kind = Kind::attribute;
    std::optional<Range> range;  // the parameter of a parameterized request, when a range
  };
  const std::vector<Request>& log() const { return log_; }
  void clearLog() { log_.clear(); }
  // Requests of that attribute (on any element when `element` is empty).
  size_t asked(std::string_view attribute, std::string_view element = {}) const;

  Element element(std::string_view id) const;
  // The node id of a simulated element ("<app PID>" for an application element made by pid);
  // empty for another backend's element.
  static std::string idOf(const Element& element);

  void setTrusted(bool trusted) { trusted_ = trusted; }
  // Every request to that application fails with apiDisabled.
  void setApiDisabled(int32_t pid, bool disabled);
  void setLatencyNs(int64_t ns) { latencyNs_ = ns; }
  // The application the system-wide element names as focused (0: none); the first added one until set.
  void setFocusedApplication(int32_t pid) { focusedApp_ = pid; }
  // The application answers nothing in [fromNs, untilNs) of the clock: each request gives
  // cannotComplete after the element's messaging timeout (6 s when none was set). Process 0 is
  // the system-wide element.
  void cannotComplete(int32_t pid, int64_t fromNs, int64_t untilNs);
  // Writes of this attribute on that element are refused with `code`.
  void refuseSet(std::string_view id, std::string_view attribute, AXError code);
  // A change applied before the first request made at or after `atNs`.
  void at(int64_t atNs, std::function<void(SimAccessibility&)> mutation);

  void setAttribute(std::string_view id, std::string_view attribute, Value value);
  void removeAttribute(std::string_view id, std::string_view attribute);
  // The node and its subtree are gone: their elements answer invalidUIElement.
  void removeNode(std::string_view id);
  std::optional<Value> attributeOf(std::string_view id, std::string_view attribute) const;
  int setCount(std::string_view id, std::string_view attribute) const;

  // Scripted notifications (format above); false for malformed JSON.
  bool addNotifications(std::string_view json);
  // A notification delivered by the next slice of every observer of the process, registered or not
  // (a stray delivery, as an application may send).
  void post(int32_t pid, std::string_view name, std::string_view elementId);
  // Registering that name for the process fails with `code`.
  void refuseNotification(int32_t pid, std::string_view name, AXError code = AXError::notificationUnsupported);
  // No observer can be made for the process.
  void failObserverCreate(int32_t pid);
  // "add <pid> <name>" and "remove <pid> <name>", in call order (successful calls only).
  std::vector<std::string> registrations() const;
  // Observers made and not yet destroyed; slices run so far.
  int liveObservers() const;
  int slicesRun() const;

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
  bool isProcessTrusted() override { return trusted_; }
  std::unique_ptr<NotificationObserver> createObserver(int32_t pid, NotificationObserver::Callback callback) override;

 private:
  struct Node {
    int32_t pid = 0;
    std::string parent;  // empty for an application
    std::vector<std::string> children;
    std::map<std::string, Value, std::less<>> attributes;
    bool gone = false;
    float timeout = 0;
  };
  struct App {
    int32_t pid = 0;
    std::string root;
    bool apiDisabled = false;
    std::vector<std::pair<int64_t, int64_t>> spells;
  };

  // The common prologue of a request: log, mutations, latency, spells. An error ends the request.
  std::optional<AXError> begin(const Element& element, std::string_view attribute, Kind kind, const Node** node);
  std::optional<Value> read(const std::string& id, const Node& node, std::string_view attribute) const;
  std::optional<std::string> hit(const std::string& id, double x, double y) const;
  std::optional<std::string> hitWithin(const std::string& id, double x, double y) const;
  const App* appOf(int32_t pid) const;
  std::string resolve(const Element& element) const;
  int64_t now() const { return clock_ ? clock_->monotonicNanos() : 0; }

  class Observer;
  struct Scripted {
    int64_t atNs = 0;
    int32_t pid = 0;
    std::string name;
    std::string element;
  };
  // Shared with observer threads; guarded by its own lock.
  struct Notifications {
    std::mutex mu;
    std::vector<Scripted> scripted;  // in due order
    std::vector<Observer*> observers;
    std::map<std::pair<int32_t, std::string>, AXError> refused;
    std::set<int32_t> failCreate;
    std::vector<std::string> registrations;
    int slices = 0;
  };
  friend class Observer;

  tal::base::ManualClock* clock_;
  int64_t originNs_ = 0;
  std::shared_ptr<Notifications> notifications_ = std::make_shared<Notifications>();
  std::map<std::string, Node, std::less<>> nodes_;
  std::vector<App> apps_;
  std::vector<Request> log_;
  std::map<std::pair<std::string, std::string>, AXError> refused_;
  std::map<std::pair<std::string, std::string>, int> sets_;
  std::vector<std::pair<int64_t, std::function<void(SimAccessibility&)>>> mutations_;
  std::vector<std::pair<int64_t, int64_t>> systemSpells_;
  float systemTimeout_ = 6;
  bool trusted_ = true;
  int64_t latencyNs_ = 0;
  std::optional<int32_t> focusedApp_;
};

}  // namespace platform::accessibility
