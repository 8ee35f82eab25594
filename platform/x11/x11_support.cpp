#include "platform/x11/x11_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/socket.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

// XESetCloseDisplay, the hook an extension library gets on close; the header defines min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace platform::x11 {

namespace {

std::mutex& trapMutex() {
  static std::mutex m;
  return m;
}

std::atomic<bool> g_caught{false};
std::atomic<unsigned long> g_lastFailed{0};  // the latest request that failed under the trap

int recordXError(Display*, XErrorEvent* e) {
  g_caught.store(true, std::memory_order_relaxed);
  if (e->serial > g_lastFailed.load(std::memory_order_relaxed))
    g_lastFailed.store(e->serial, std::memory_order_relaxed);
  return 0;
}

// Xlib calls the process-wide handler first (whose default ends the process at once), then the
// connection's own exit handler (whose default ends it too); returning from both leaves the
// connection marked broken, and every later call on it fails without waiting.
int ignoreBrokenConnection(Display*) {
  return 0;
}
void stayAfterBrokenConnection(Display* display, void*) {
  // Xlib hands the exit over holding the connection's user lock for this thread (a no-op without
  // XInitThreads); kept, it would stop every other thread's call on it, the closing one included.
  XUnlockDisplay(display);
}

// The open connections abandonConnections() would cut, and whether it did. An entry goes before its
// connection's socket is closed, so no socket that has since taken its number is ever shut down.
struct Connections {
  std::mutex mu;
  std::map<const xcb_connection_t*, bool> cut;
};
Connections& connections() {
  static Connections* all = new Connections;  // connections may still close as the process ends
  return *all;
}
void track(const xcb_connection_t* c) {
  std::lock_guard lock(connections().mu);
  connections().cut.emplace(c, false);
}
void forget(const xcb_connection_t* c) {
  std::lock_guard lock(connections().mu);
  connections().cut.erase(c);
}
bool wasCut(const xcb_connection_t* c) {
  std::lock_guard lock(connections().mu);
  const auto it = connections().cut.find(c);
  return it != connections().cut.end() && it->second;
}
// Called by XCloseDisplay, before it closes the socket.
int forgetClosingDisplay(Display* display, XExtCodes*) {
  forget(XGetXCBConnection(display));
  return 0;
}

}  // namespace

Display* openDisplay(const char* name) {
  Display* display = XOpenDisplay(name != nullptr && *name != '\0' ? name : nullptr);
  if (display == nullptr) return nullptr;
  XSetIOErrorExitHandler(display, &stayAfterBrokenConnection, nullptr);
  // Known only with a hook that forgets it on close.
  if (XExtCodes* codes = XAddExtension(display)) {
    XESetCloseDisplay(display, codes->extension, &forgetClosingDisplay);
    track(XGetXCBConnection(display));
  }
  return display;
}

xcb_connection_t* connect(const char* name, int* screen) {
  xcb_connection_t* c = xcb_connect(name != nullptr && *name != '\0' ? name : nullptr, screen);
  if (!xcb_connection_has_error(c)) track(c);
  return c;
}

void disconnect(xcb_connection_t* connection) {
  if (connection == nullptr) return;
  forget(connection);
  xcb_disconnect(connection);
}

void abandonConnections() {
  keepRunningWhenServersGo();
  std::lock_guard lock(connections().mu);
  for (auto& [c, cut] : connections().cut) {
    if (cut) continue;
    // Unlike a close, a shutdown leaves the descriptor to its owner and wakes every wait on it.
    ::shutdown(xcb_get_file_descriptor(const_cast<xcb_connection_t*>(c)), SHUT_RDWR);
    cut = true;
  }
}

std::unique_ptr<ServerProbe> ServerProbe::open(const char* name) {
  int screen = 0;
  xcb_connection_t* c = connect(name, &screen);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  return std::unique_ptr<ServerProbe>(new ServerProbe(c));
}

ServerProbe::~ServerProbe() {
  disconnect(connection_);
}

bool ServerProbe::silent(int timeoutMillis) {
  xcb_connection_t* c = connection_;
  if (xcb_connection_has_error(c) || wasCut(c)) return false;
  // The smallest request with a reply; the few bytes of it always fit the socket, so the flush never waits.
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c);
  xcb_flush(c);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, cookie.sequence, &reply, &error)) {
      std::free(reply);
      std::free(error);
      return false;  // answered, or the connection broke
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  xcb_discard_reply(c, cookie.sequence);  // should it come after all
  return !xcb_connection_has_error(c);
}

void keepRunningWhenServersGo() {
  static std::once_flag once;
  std::call_once(once, [] { XSetIOErrorHandler(&ignoreBrokenConnection); });
}

bool connectionLost(Display* display) {
  xcb_connection_t* c = XGetXCBConnection(display);
  return xcb_connection_has_error(c) != 0 || wasCut(c);
}

bool reclaim(Display* display) {
  if (connectionLost(display)) return false;
  XFlush(display);  // takes the socket back from xcb, and sends what Xlib holds
  return !connectionLost(display);
}

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  trapMutex().lock();
  g_caught.store(false, std::memory_order_relaxed);
  g_lastFailed.store(0, std::memory_order_relaxed);
  previous_ = XSetErrorHandler(&recordXError);
}

XErrorTrap::~XErrorTrap() {
  // Errors of requests made under the trap arrive before it goes.
  if (!answered_ && !connectionLost(display_)) XSync(display_, False);
  XSetErrorHandler(previous_);
  trapMutex().unlock();
}

bool XErrorTrap::caught() const {
  return g_caught.load(std::memory_order_relaxed);
}

void XErrorTrap::clear() {
  g_caught.store(false, std::memory_order_relaxed);
  g_lastFailed.store(0, std::memory_order_relaxed);
}

bool XErrorTrap::caughtSince(unsigned long request) const {
  return caught() && g_lastFailed.load(std::memory_order_relaxed) >= request;
}

std::vector<unsigned long> longs(Display* display, Window w, Atom property, Atom type) {
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(display, w, property, 0, 1 << 16, False, type, &actualType, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    if (format == 32 && actualType == type) {
      // Xlib widens each 32-bit item to a long with sign extension: 0xFFFFFFFF comes back as -1.
      const auto* values = reinterpret_cast<const unsigned long*>(data);
      out.reserve(count);
      for (unsigned long i = 0; i < count; ++i) out.push_back(values[i] & 0xFFFFFFFFul);
    }
    XFree(data);
  }
  return out;
}

std::string latin1ToUtf8(std::string_view latin1) {
  std::string s;
  s.reserve(latin1.size());
  for (const char ch : latin1) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

std::optional<std::string> text(Display* display, Window w, Atom property, Atom utf8String) {
  Atom actualType = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> out;
  if (XGetWindowProperty(display, w, property, 0, 1 << 16, False, AnyPropertyType, &actualType, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    if (format == 8 && actualType == utf8String) {
      out.emplace(reinterpret_cast<const char*>(data), count);
    } else if (format == 8 && actualType == XA_STRING) {
      out = latin1ToUtf8(std::string_view(reinterpret_cast<const char*>(data), count));
    }
    XFree(data);
  }
  return out;
}

std::optional<std::string> windowClass(Display* display, Window w) {
  XClassHint hint{};
  if (!XGetClassHint(display, w, &hint)) return std::nullopt;
  std::optional<std::string> out;
  if (hint.res_class) out = hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

}  // namespace platform::x11
