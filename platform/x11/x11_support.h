#pragma once
// Xlib helpers shared by the X11 backends.
//
// Xlib reports a request on a window that has just gone (BadWindow) through one process-wide error
// handler whose default ends the process. Each backend reads windows it did not create and that
// may vanish at any moment, so every read happens under an XErrorTrap, which turns such errors
// into a flag the reader checks.

#include <X11/Xlib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::x11 {

// A connection to the named display (null or empty: $DISPLAY), as XOpenDisplay makes it, whose
// breaking (the X server went away) ends the process only as long as the process has not called
// keepRunningWhenServersGo(). Every backend opens its connections here.
Display* openDisplay(const char* name);
// From now on a connection opened by openDisplay() that breaks no longer ends the process (Xlib's
// default): its calls fail at once and connectionLost() answers true, so that whoever holds it can
// finish what it was doing. Once per process; any thread.
void keepRunningWhenServersGo();
// Whether the connection broke.
bool connectionLost(Display* display);

class XErrorTrap {
 public:
  // Installs the trap; traps on every connection of the process are taken one at a time.
  explicit XErrorTrap(Display* display);
  // Waits for the answers to every request made under the trap, then puts the old handler back.
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Whether an error arrived since the trap was set or last cleared. Requests with a reply report
  // their error at once; for others, XSync first.
  bool caught() const;
  void clear();

 private:
  Display* display_;
  XErrorHandler previous_;
};

// A 32-bit-format property of the given type, one unsigned 32-bit item per element; empty when the
// window has no such property, it has another type or format, or the window is gone.
std::vector<unsigned long> longs(Display* display, Window w, Atom property, Atom type);
// Latin-1 text (the STRING type of X properties) as UTF-8.
std::string latin1ToUtf8(std::string_view latin1);

// An 8-bit text property as UTF-8: UTF8_STRING as it is, STRING converted from Latin-1; nothing for
// an absent property or one of another type.
std::optional<std::string> text(Display* display, Window w, Atom property, Atom utf8String);
// The class half of the window's WM_CLASS (the application's, as "Firefox" or "Gedit"); nothing for a
// window without one or one that is gone.
std::optional<std::string> windowClass(Display* display, Window w);

}  // namespace platform::x11
