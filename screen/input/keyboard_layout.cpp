#include "screen/input/keyboard_layout.h"

namespace tal::screen {

void KeyboardLayout::start() {
  std::lock_guard lock(observerLock_);
  if (observer_) return;
  refresh();
  observer_ = keyboard_.addLayoutObserver([this] { refresh(); });
}

void KeyboardLayout::stop() {
  std::lock_guard lock(observerLock_);
  if (!observer_) return;
  keyboard_.removeLayoutObserver(*observer_);
  observer_.reset();
}

void KeyboardLayout::refresh() {
  auto current = keyboard_.currentLayout();
  std::lock_guard lock(lock_);
  layoutData_ = std::move(current);
}

std::optional<std::string> KeyboardLayout::character(uint16_t keyCode) const {
  std::shared_ptr<const platform::keyboard::KeyLayout> layout;
  {
    std::lock_guard lock(lock_);
    layout = layoutData_;  // kept alive for the call, outside the lock
  }
  if (!layout) return std::nullopt;
  auto c = layout->character(keyCode);
  if (!c || c->empty()) return std::nullopt;
  return c;
}

}  // namespace tal::screen
