#pragma once
// The pointer as the whole desktop sees it: where it is, which buttons are held, and a global
// monitor of button presses and releases wherever they happen. Positions are global display
// points (origin at the top-left corner of the main display, y downward).

#include <cstdint>
#include <functional>
#include <optional>

namespace platform::pointer {

struct Location {
  double x = 0;
  double y = 0;
  bool operator==(const Location&) const = default;
};

// Bit 0 the left button, bit 1 the right, bit 2 the middle one.
inline constexpr int64_t kLeftButtonBit = 1 << 0;
inline constexpr int64_t kRightButtonBit = 1 << 1;
inline constexpr int64_t kOtherButtonBit = 1 << 2;

struct State {
  Location global;
  int64_t pressedButtons = 0;
  bool operator==(const State&) const = default;
};

enum class Button { left, right, other };
enum class Phase { down, up };

struct ButtonEvent {
  uint64_t hostNs = 0;  // host time at which the event was read
  Location global;
  Button button = Button::left;
  Phase phase = Phase::down;
  bool operator==(const ButtonEvent&) const = default;
};

using MonitorHandle = uint64_t;
using ButtonHandler = std::function<void(const ButtonEvent&)>;

class Pointer {
 public:
  virtual ~Pointer() = default;

  // The pointer now. Any thread.
  virtual State state() = 0;
  // Installs a global monitor of button presses and releases of the left, right and other
  // buttons (wheel steps are not button events). Its handler runs on the main queue. Nothing
  // when the platform refuses.
  virtual std::optional<MonitorHandle> addButtonMonitor(ButtonHandler handler) = 0;
  // Removes an installed monitor; no handler call starts after it returns. Unknown handles are
  // ignored.
  virtual void removeButtonMonitor(MonitorHandle handle) = 0;
};

}  // namespace platform::pointer
