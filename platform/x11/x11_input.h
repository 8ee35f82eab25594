#pragma once
// XInput 2 on a connection of its own: the global button monitor and the keyboard tap both listen
// to raw device events on the root window, which reach every client whatever window has the focus
// or holds a grab.
//
// The extension is asked for and set up with Xlib's own requests, which fail cleanly on a connection
// that breaks under them; libXi's set-up does not (it reads the answer it did not get, and crashes),
// so none of libXi's calls is made. Raw events arrive as cookies whose data is an XIRawEvent.

#include <X11/Xlib.h>

#include <initializer_list>
#include <optional>

namespace platform::x11 {

// The extension's major opcode when the server speaks XInput 2.`minMinor` or later (after asking for
// 2.2, the last version whose raw events this code reads); nothing otherwise, or when the connection
// is lost. From then on the connection's XInput 2 raw events come as cookies XGetEventData fills.
std::optional<int> xinput2Opcode(Display* display, int minMinor = 0);

// Selects these raw event types (XI_RawButtonPress and the like) of every master device on the
// root window of the default screen, with the opcode xinput2Opcode gave; false when the server
// refused or the connection is lost.
bool selectRawEvents(Display* display, int opcode, std::initializer_list<int> eventTypes);

}  // namespace platform::x11
