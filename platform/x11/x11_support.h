#pragma once
// The X connections of every X11 backend, and the Xlib helpers they share.
//
// A connection is opened, used and closed here, so that it outlives a server that goes away or
// stops answering, with bounded waits:
//  - Open: `openDisplay(name)` (Xlib) or `connect(name, &screen)` (xcb). A server that does not
//    answer the connection within the bound (it is stopped, or hung) fails the open with
//    `ConnectError::notResponding`; `abandonConnections()` ends such a wait at once; nobody serving
//    that name fails it with `ConnectError::noDisplay`.
//  - Use: `connectionLost(connection)` tells that the server went away or that the connection was
//    given up; every call on such a connection then fails at once, and nothing more should be asked
//    of it. Extensions are asked for through `askExtension`, which never asks a lost connection
//    (XInput 2 through x11_input.h).
//    After requests through the xcb side of an Xlib connection, `reclaim` gives it back to Xlib.
//  - Close: `closeDisplay` / `disconnect` never wait on a silent server longer than the bound; a
//    close that had to give up gives up every connection to that server, so that the next closes do
//    not wait too.
// In a process that called keepRunningWhenServersGo(), a connection that breaks never ends the
// process (Xlib's default), not even while it is being opened.
//
// Xlib reports a request on a window that has just gone (BadWindow) through one process-wide error
// handler whose default ends the process. Each backend reads windows it did not create and that
// may vanish at any moment, so every read happens under an XErrorTrap, which turns such errors
// into a flag the reader checks.

#include <X11/Xlib.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct xcb_connection_t;

namespace platform::x11 {

// How long a server may take to answer an open or a close before it counts as not responding.
inline constexpr std::chrono::milliseconds kAnswerBound{5000};

enum class ConnectError {
  noDisplay,      // no display named, nobody serves the name, or the server refused the connection
  notResponding,  // the server did not answer within the bound, or the wait was given up
};
// "no display", "display not responding".
std::string_view describe(ConnectError error);

// A connection to the named display (null or empty: $DISPLAY), as XOpenDisplay makes it, whose
// breaking (the X server went away) ends the process only as long as the process has not called
// keepRunningWhenServersGo(). Close it with closeDisplay().
std::expected<Display*, ConnectError> openDisplay(const char* name, std::chrono::milliseconds bound = kAnswerBound);
// An xcb connection as xcb_connect makes it; `screen` (may be null) receives the screen the name
// asks for. Close it with disconnect().
std::expected<xcb_connection_t*, ConnectError> connect(const char* name, int* screen,
                                                       std::chrono::milliseconds bound = kAnswerBound);
// Whether the named display can be connected to now (a connection opened and closed).
std::expected<void, ConnectError> reach(const char* name, std::chrono::milliseconds bound = kAnswerBound);

// Closes a connection from openDisplay (null: nothing), waiting at most the bound for its server.
void closeDisplay(Display* display);
void disconnect(xcb_connection_t* connection);

// From now on a connection that breaks no longer ends the process (Xlib's default): its calls fail
// at once and connectionLost() answers true, so that whoever holds it can finish what it was doing;
// one that breaks while it is being opened fails the open. Once per process; any thread.
void keepRunningWhenServersGo();
// Whether the connection broke, or was given up (abandonConnections, or a close that had to give up).
bool connectionLost(Display* display);
bool connectionLost(xcb_connection_t* connection);
// To be called after requests made or answers taken through the connection's xcb side: Xlib takes the
// connection back at once, while it is there. Xlib's own requests are only safe on a connection
// that broke while Xlib held it (a few are then dropped); one that broke in xcb's hands fails the
// next request Xlib makes. False when the connection is lost: make no more requests on it.
bool reclaim(Display* display);

// Asks for an extension with `query` (the extension library's query and version calls), never on a
// connection found lost: false when the connection is lost before or after, or the query fails.
bool askExtension(Display* display, const std::function<bool()>& query);

// Gives up every connection of the process, open or being opened, that openDisplay(), connect() or
// an Xlib or xcb open of any other code made and that is not closed: each is cut (its socket shut
// down), so that a call waiting on a server that does not answer returns failed at once and later
// calls fail without waiting, as after the server went away; the process keeps running
// (keepRunningWhenServersGo). For a process that must finish its work while its X server is stopped.
// Connections opened afterwards are not given up. Any thread.
void abandonConnections();

// A connection of its own that asks the server for one round trip and waits for the answer no
// longer than it is told: a stopped server never answers, and every call on its connections waits
// for ever.
class ServerProbe {
 public:
  // For the named display (null or empty: $DISPLAY); it connects when first asked, and again after
  // a connect that the server did not answer.
  static std::unique_ptr<ServerProbe> open(const char* name);
  ~ServerProbe();
  ServerProbe(const ServerProbe&) = delete;
  ServerProbe& operator=(const ServerProbe&) = delete;

  // Whether the server is there but sent no answer within `timeoutMillis` (to the connect, or to one
  // round trip). A server that answered, that nobody serves, or whose connection broke or was given
  // up, is not silent. One caller at a time.
  bool silent(int timeoutMillis);

 private:
  explicit ServerProbe(std::string name) : name_(std::move(name)) {}
  std::string name_;
  xcb_connection_t* connection_ = nullptr;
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
