#pragma once
// XInput 2 on a connection of its own: the global button monitor and the keyboard tap both listen
// to raw device events on the root window, which reach every client whatever window has the focus
// or holds a grab.

#include <X11/Xlib.h>

#include <initializer_list>
#include <optional>

namespace platform::x11 {

// The extension's major opcode when the server speaks XInput 2.0 or later; nothing otherwise.
std::optional<int> xinput2Opcode(Display* display);

// Selects these raw event types (XI_RawButtonPress and the like) of every master device on the
// root window of the default screen; false when the server refused.
bool selectRawEvents(Display* display, std::initializer_list<int> eventTypes);

}  // namespace platform::x11
