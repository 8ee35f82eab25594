#include "platform/x11/x11_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

#include <atomic>
#include <mutex>

namespace platform::x11 {

namespace {

std::mutex& trapMutex() {
  static std::mutex m;
  return m;
}

std::atomic<bool> g_caught{false};

int recordXError(Display*, XErrorEvent*) {
  g_caught.store(true, std::memory_order_relaxed);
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

}  // namespace

Display* openDisplay(const char* name) {
  Display* display = XOpenDisplay(name != nullptr && *name != '\0' ? name : nullptr);
  if (display != nullptr) XSetIOErrorExitHandler(display, &stayAfterBrokenConnection, nullptr);
  return display;
}

void keepRunningWhenServersGo() {
  static std::once_flag once;
  std::call_once(once, [] { XSetIOErrorHandler(&ignoreBrokenConnection); });
}

bool connectionLost(Display* display) {
  return xcb_connection_has_error(XGetXCBConnection(display)) != 0;
}

XErrorTrap::XErrorTrap(Display* display) : display_(display) {
  trapMutex().lock();
  g_caught.store(false, std::memory_order_relaxed);
  previous_ = XSetErrorHandler(&recordXError);
}

XErrorTrap::~XErrorTrap() {
  XSync(display_, False);  // errors of requests made under the trap arrive before it goes
  XSetErrorHandler(previous_);
  trapMutex().unlock();
}

bool XErrorTrap::caught() const {
  return g_caught.load(std::memory_order_relaxed);
}

void XErrorTrap::clear() {
  g_caught.store(false, std::memory_order_relaxed);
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
