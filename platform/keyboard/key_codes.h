#pragma once
// Key positions: X keycodes (evdev codes plus 8, as every current X server numbers them) and the
// recorder's virtual key codes, which name the same physical keys the way the shortcut tables do.

#include <cstdint>
#include <optional>

namespace platform::keyboard::KeyCodes {

// The virtual key code of an X keycode; nothing for keys that have none.
std::optional<uint16_t> fromX(uint32_t xKeycode);
// The X keycode of a virtual key code; nothing for codes no X key has.
std::optional<uint32_t> toX(uint16_t keyCode);
// Shift, Control, Option, Command (left and right), Caps Lock and Fn: they change the flags of
// other presses and never go down as keys of their own.
bool isModifier(uint16_t keyCode);

}  // namespace platform::keyboard::KeyCodes
