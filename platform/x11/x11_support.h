#pragma once
// Xlib helpers shared by the X11 backends.
//
// Xlib reports a request on a window that has just gone (BadWindow) through one process-wide error
// handler whose default ends the process. Each backend reads windows it did not create and that
// may vanish at any moment, so every read happens under an XErrorTrap, which turns such errors
// into a flag the reader checks.

#include <X11/Xlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct xcb_connection_t;

namespace platform::x11 {

// A connection to the named display (null or empty: $DISPLAY), as XOpenDisplay makes it, whose
// breaking (the X server went away) ends the process only as long as the process has not called
// keepRunningWhenServersGo(). Every backend opens its connections here.
Display* openDisplay(const char* name);
// From now on a connection opened by openDisplay() that breaks no longer ends the process (Xlib's
// default): its calls fail at once and connectionLost() answers true, so that whoever holds it can
// finish what it was doing. Once per process; any thread.
void keepRunningWhenServersGo();
// Whether the connection broke, or was given up (abandonConnections).
bool connectionLost(Display* display);
// To be called after requests made or answers taken through the connection's xcb side: Xlib takes the
// connection back at once, while it is there. Xlib's own requests are only safe on a connection
// that broke while Xlib held it (a few are then dropped); one that broke in xcb's hands fails the
// next request Xlib makes. False when the connection is lost: make no more requests on it.
bool reclaim(Display* display);

// An xcb connection as xcb_connect makes it (check xcb_connection_has_error), that
// abandonConnections() gives up with the others. Closed with disconnect().
xcb_connection_t* connect(const char* name, int* screen);
void disconnect(xcb_connection_t* connection);

// Gives up every connection opened by openDisplay() or connect() and not yet closed: each is cut
// (its socket shut down), so that a call waiting on a server that does not answer returns failed
// at once and later calls fail without waiting, as after the server went away; the process keeps
// running (keepRunningWhenServersGo). For a process that must finish its work while its X server
// is stopped. Any thread.
void abandonConnections();

// A connection of its own that asks the server for one round trip and waits for the answer no
// longer than it is told: a stopped server never answers, and every call on its connections waits
// for ever. Opened while the server answers.
class ServerProbe {
 public:
  // Nothing when the named display (null or empty: $DISPLAY) is unreachable.
  static std::unique_ptr<ServerProbe> open(const char* name);
  ~ServerProbe();
  ServerProbe(const ServerProbe&) = delete;
  ServerProbe& operator=(const ServerProbe&) = delete;

  // Whether the server is there but sent no answer within `timeoutMillis`. A server that answered,
  // or whose connection broke or was given up, is not silent. One caller at a time.
  bool silent(int timeoutMillis);

 private:
  explicit ServerProbe(xcb_connection_t* connection) : connection_(connection) {}
  xcb_connection_t* connection_;
};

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
  // Whether a request from `request` (a serial, as NextRequest gives it) on failed, once answers
  // to them have come.
  bool caughtSince(unsigned long request) const;
  // The last request made under the trap had a reply, which has come: every error before it has
  // come too, and the trap goes without another round trip.
  void answered() { answered_ = true; }

 private:
  Display* display_;
  XErrorHandler previous_;
  bool answered_ = false;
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
