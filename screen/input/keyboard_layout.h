#pragma once
// The keyboard layout in use, kept up to date while started: the shortcut labels read a key's
// character from it on the tap's thread while layout changes replace it from wherever the
// keyboard layer reports them. After stop the last layout stays readable.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/keyboard/keyboard.h"

namespace tal::screen {

class KeyboardLayout {
 public:
  explicit KeyboardLayout(platform::keyboard::Keyboard& keyboard) : keyboard_(keyboard) {}
  ~KeyboardLayout() { stop(); }
  KeyboardLayout(const KeyboardLayout&) = delete;
  KeyboardLayout& operator=(const KeyboardLayout&) = delete;

  // Reads the current layout and follows its changes.
  void start();
  // Stops following changes.
  void stop();
  // The text the key types alone; nothing before the first read, without a layout, or for a dead key.
  std::optional<std::string> character(uint16_t keyCode) const;

 private:
  void refresh();

  platform::keyboard::Keyboard& keyboard_;
  mutable std::mutex lock_;
  std::shared_ptr<const platform::keyboard::KeyLayout> layoutData_;
  std::mutex observerLock_;
  std::optional<platform::keyboard::Keyboard::ObserverToken> observer_;
};

}  // namespace tal::screen
