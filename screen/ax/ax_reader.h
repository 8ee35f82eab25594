#pragma once
// The only road from the recording tool to one application's accessibility tree. Every request is
// bounded by a 0.5 s messaging timeout and counted, and a request the application cannot answer in
// time arms a 2 s breaker that callers consult before they start more work. On top of the raw
// reads: one batched read of sixteen attributes into an AXNodeInfo, a bounded value text, bounded
// child lists, the element at a point, the focused element, the window with a known frame and the
// upward chain of an element.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "platform/accessibility/accessibility.h"
#include "screen/capture/geometry.h"

namespace tal::screen {

using AXUIElement = platform::accessibility::Element;
using AXValue = platform::accessibility::Value;

struct AXNodeInfo {
  std::string role;
  std::string subrole;
  std::string title;
  std::string desc;
  std::optional<Point> position;
  std::optional<platform::accessibility::Size> size;
  std::optional<bool> enabled;
  std::optional<bool> focused;
  std::string domID;
  std::string domClass;
  std::string url;  // absolute, without user information
  std::string chromeNodeID;
  std::string axIdentifier;
  std::optional<int64_t> numberOfCharacters;
  std::optional<AXUIElement> parent;
  bool inEditableRegion = false;

  std::optional<Rect> frame() const {
    if (!position || !size) return std::nullopt;
    return Rect{position->x, position->y, size->width, size->height};
  }
};

// What the probes that read extra attributes need of a reader.
class AXAttributeSource {
 public:
  virtual ~AXAttributeSource() = default;
  virtual std::optional<AXValue> attribute(const AXUIElement& element, std::string_view name) = 0;
  virtual std::optional<AXValue> parameterizedAttribute(const AXUIElement& element, std::string_view name,
                                                        const AXValue& parameter) = 0;
  virtual std::optional<AXNodeInfo> info(const AXUIElement& element) = 0;
  // The process whose tree this source reads.
  virtual int32_t pid() const = 0;
};

// An element and the record read from it. A chain lists links bottom-up: the element the chain
// started from first, each next link the previous one's parent, a window (or application) last.
struct AXChainLink {
  AXUIElement element;
  AXNodeInfo info;
};

class AXReader final : public AXAttributeSource {
 public:
  static constexpr float kTimeoutSeconds = 0.5f;
  static constexpr uint64_t kBreakerNs = 2'000'000'000;
  static constexpr size_t kValueCharacters = 200;
  static const std::array<std::string_view, 16> attributes;

  // `hostClock`'s monotonic time is the host clock the breaker is read against.
  AXReader(platform::accessibility::Accessibility& ax, const base::Clock& hostClock, int32_t pid);

  std::optional<AXValue> attribute(const AXUIElement& element, std::string_view name) override;
  std::optional<AXValue> parameterizedAttribute(const AXUIElement& element, std::string_view name,
                                                const AXValue& parameter) override;
  std::optional<AXNodeInfo> info(const AXUIElement& element) override;
  // The element's value text, never asked of a text-entry or secure element, at most 200
  // characters; for long texts only the visible range is fetched.
  std::optional<std::string> value(const AXUIElement& element, const AXNodeInfo& info);
  std::vector<AXUIElement> children(const AXUIElement& element, int64_t max);
  std::optional<AXUIElement> hitTest(Point point);
  std::optional<AXUIElement> focusedElement();
  std::optional<std::pair<AXUIElement, AXNodeInfo>> window(const Rect& matching, double tolerance);
  // The links from the element up to its window (or, when allowed, its application); nothing when
  // the walk cannot end there within maxDepth links.
  std::optional<std::vector<AXChainLink>> chain(const AXUIElement& from, int maxDepth, bool applicationRoot);

  static bool framesMatch(const Rect& a, const Rect& b, double tolerance);
  static std::optional<platform::accessibility::Range> cfRange(const AXValue& value);

  int32_t pid() const override { return pid_; }
  const AXUIElement& app() const { return app_; }
  uint64_t breakerUntilNs() const { return breakerUntilNs_; }
  int64_t timeouts() const { return timeouts_; }
  int64_t calls() const { return calls_; }
  uint64_t hostNowNs() const { return static_cast<uint64_t>(clock_.monotonicNanos()); }
  bool breakerOpen() const { return hostNowNs() < breakerUntilNs_; }
  platform::accessibility::Accessibility& platform() const { return ax_; }

  // For requests made on the reader's behalf outside it (the census): counts one request and
  // trips the breaker when the application could not answer.
  void count() { ++calls_; }
  void noteError(platform::accessibility::AXError error);

 private:
  platform::accessibility::Accessibility& ax_;
  const base::Clock& clock_;
  int32_t pid_;
  AXUIElement app_;
  uint64_t breakerUntilNs_ = 0;
  int64_t timeouts_ = 0;
  int64_t calls_ = 0;
};

// The first `max` user-perceived characters (extended grapheme clusters) of a UTF-8 text.
std::string firstCharacters(std::string_view text, size_t max);

}  // namespace tal::screen
