#include "platform/x11/x11_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/ge.h>
#include <X11/extensions/geproto.h>
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

// The display's own fields and Xlib's extension records, for _XReply below; the header defines min and max.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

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

// An open in progress on this thread (openDisplay, connect): how long its server may take, and where
// an Xlib open whose own first requests find the connection broken goes back to.
struct Attempt {
  explicit Attempt(std::chrono::milliseconds b) : bound(b) {}
  std::chrono::milliseconds bound;
  bool xlib = false;
  std::jmp_buf escape{};
  const xcb_connection_t* connection = nullptr;  // once set up
  bool cut = false;                              // the wait was given up (bound, abandonment)
};
thread_local Attempt* t_attempt = nullptr;
// The socket xcb_connect_to_fd sets up on this thread: xcb closes it on failure before it returns.
thread_local int t_settingUp = -1;

// Where a socket leads: connections to one server share it. Empty when unknown.
std::string serverOf(int fd) {
  sockaddr_storage a{};
  socklen_t n = sizeof a;
  if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) return {};
  if (a.ss_family == AF_UNIX) {
    const auto* u = reinterpret_cast<const sockaddr_un*>(&a);
    const size_t len = n > offsetof(sockaddr_un, sun_path) ? n - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(u->sun_path, std::min(len, sizeof u->sun_path));
    // An abstract name (a NUL first) and the file of the same server read alike.
    while (!path.empty() && path.front() == '\0') path.erase(0, 1);
    while (!path.empty() && path.back() == '\0') path.pop_back();
    return "unix:" + path;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (a.ss_family == AF_INET6) {
    const auto* in = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in->sin6_port));
  }
  return {};
}

// Every socket of an X connection of the process, from the moment xcb sets it up until the moment
// before xcb closes it: a socket is only ever shut down while its entry holds it, so no socket that
// has since taken its number is touched. A watchdog cuts the sockets an open or a close has waited
// on for too long.
struct Socket {
  int fd = -1;
  std::string server;
  bool cut = false;
  std::optional<Clock::time_point> deadline;  // while an open or a close waits on the server
  bool closing = false;                       // a close waits: running late, it gives up the server
  Attempt* attempt = nullptr;                 // our open that waits on it, if any
};

struct Registry {
  std::mutex mu;
  std::condition_variable changed;
  std::map<int, Socket> settingUp;                       // by descriptor, inside xcb_connect_to_fd
  std::map<const xcb_connection_t*, Socket> connections;  // set up, not yet closed
  bool watching = false;

  // Shuts the socket down, once. Unlike a close, a shutdown leaves the descriptor to its owner and
  // wakes every wait on it.
  static void cut(Socket& s) {
    if (s.cut) return;
    ::shutdown(s.fd, SHUT_RDWR);
    s.cut = true;
    if (s.attempt) s.attempt->cut = true;
  }
  // Every socket to the server (just this one when it is not known): it did not answer in time.
  void cutServer(Socket& late) {
    if (late.server.empty()) return cut(late);
    for (auto& [fd, s] : settingUp) {
      if (s.server == late.server) cut(s);
    }
    for (auto& [c, s] : connections) {
      if (s.server == late.server) cut(s);
    }
  }
  void watch(std::unique_lock<std::mutex>&) {
    if (!watching) {
      watching = true;
      std::thread([this] { run(); }).detach();  // lives as long as the process
    }
    changed.notify_all();
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      std::optional<Clock::time_point> next;
      const auto now = Clock::now();
      const auto check = [&](Socket& s) {
        if (s.cut || !s.deadline) return;
        if (*s.deadline <= now) {
          s.closing ? cutServer(s) : cut(s);
        } else if (!next || *s.deadline < *next) {
          next = s.deadline;
        }
      };
      for (auto& [fd, s] : settingUp) check(s);
      for (auto& [c, s] : connections) check(s);
      if (next) {
        changed.wait_until(lock, *next);
      } else {
        changed.wait(lock);
      }
    }
  }
};

Registry& registry() {
  static Registry* all = new Registry;  // connections may still close as the process ends
  return *all;
}

// The real xcb calls behind the ones below.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

std::atomic<bool> g_keepRunning{false};
std::mutex g_keptMu;
// Displays whose open was abandoned half-way: never used again, and kept (Xlib can free nothing of a
// display it did not finish; what it was making as the connection broke is lost all the same).
std::vector<Display*>* g_kept = nullptr;

// Xlib calls the process-wide handler first (whose default ends the process at once), then the
// connection's own exit handler (whose default ends it too); returning from both leaves the
// connection marked broken, and every later call on it fails without waiting.
int ignoreBrokenConnection(Display* display) {
  // An Xlib open's own first requests (after the connection was set up) found it broken: XOpenDisplay
  // has no exit handler of ours yet and would end the process. The open is abandoned half-way
  // instead; it holds no lock but this display's own.
  if (Attempt* a = t_attempt; a != nullptr && a->xlib) {
    {
      std::lock_guard lock(g_keptMu);
      if (g_kept == nullptr) g_kept = new std::vector<Display*>;
      g_kept->push_back(display);
    }
    std::longjmp(a->escape, 1);
  }
  return 0;
}
void stayAfterBrokenConnection(Display* display, void*) {
  // Xlib hands the exit over holding the connection's user lock for this thread (a no-op without
  // XInitThreads); kept, it would stop every other thread's call on it, the closing one included.
  XUnlockDisplay(display);
}

// Whether the request Xlib is about to wait for, the last one it holds, is the Generic Event
// extension's version query (called with the display locked, as _XReply is).
bool askingGenericEventVersion(Display* dpy) {
  if (dpy->bufptr - dpy->buffer < static_cast<std::ptrdiff_t>(sz_xGEQueryVersionReq)) return false;
  const auto* req = reinterpret_cast<const xGEQueryVersionReq*>(dpy->bufptr - sz_xGEQueryVersionReq);
  if (req->ReqType != X_GEQueryVersion || req->length != sz_xGEQueryVersionReq / 4) return false;
  for (const _XExtension* e = dpy->ext_procs; e != nullptr; e = e->next) {
    if (e->name != nullptr && std::strcmp(e->name, GE_NAME) == 0) return req->reqType == e->codes.major_opcode;
  }
  return false;
}

// Ends an open that waits on the server: what the registry holds for it goes, the wait's bound
// with it.
void settle(const xcb_connection_t* c) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.connections.find(c);
  if (it == r.connections.end()) return;
  it->second.deadline.reset();
  it->second.attempt = nullptr;
}

}  // namespace

}  // namespace platform::x11

// Every X connection of the process is set up and closed through these two (Xlib's included, by way
// of xcb_connect): they let the registry know its socket, so that an open that waits on a server
// that does not answer can be bounded and given up, which xcb itself never does.
extern "C" xcb_connection_t* xcb_connect_to_fd(int fd, xcb_auth_info_t* auth) {
  using namespace platform::x11;
  static const auto real = next<xcb_connection_t* (*)(int, xcb_auth_info_t*)>("xcb_connect_to_fd");
  auto& r = registry();
  Attempt* attempt = t_attempt;
  {
    std::unique_lock lock(r.mu);
    Socket s;
    s.fd = fd;
    s.server = serverOf(fd);
    s.deadline = Clock::now() + (attempt ? attempt->bound : kAnswerBound);
    s.attempt = attempt;
    r.settingUp[fd] = std::move(s);
    r.watch(lock);
  }
  t_settingUp = fd;
  xcb_connection_t* c = real(fd, auth);
  t_settingUp = -1;
  std::lock_guard lock(r.mu);
  const auto it = r.settingUp.find(fd);
  if (it == r.settingUp.end()) return c;  // xcb closed it already
  Socket s = std::move(it->second);
  r.settingUp.erase(it);
  if (xcb_connection_has_error(c)) return c;
  // An Xlib open goes on with requests of its own: it still waits on the server until it returns.
  if (!attempt || !attempt->xlib) {
    s.deadline.reset();
    s.attempt = nullptr;
  }
  if (attempt) attempt->connection = c;
  r.connections[c] = std::move(s);
  return c;
}

// libXext 1.3.4 frees its Generic Event record of a display, which it still lists, when the answer to
// its version query does not come: a display whose connection breaks while its first extension sets
// itself up (that extension asks) leaves freed memory that the next extension any display sets up
// reads, and that its close frees again. Such an answer that failed on a broken connection is given
// as the server would have given it (version 1.0): nothing else changes, every later call on the
// connection fails all the same.
extern "C" Status _XReply(Display* dpy, xReply* rep, int extra, Bool discard) {
  using namespace platform::x11;
  static const auto real = next<Status (*)(Display*, xReply*, int, Bool)>("_XReply");
  const bool genericEventVersion = askingGenericEventVersion(dpy);
  const Status status = real(dpy, rep, extra, discard);
  if (status != 0 || !genericEventVersion || !(dpy->flags & XlibDisplayIOError)) return status;
  xGEQueryVersionReply answer{};
  answer.repType = X_Reply;
  answer.RepType = X_GEQueryVersion;
  answer.majorVersion = GE_MAJOR;
  answer.minorVersion = GE_MINOR;
  std::memcpy(rep, &answer, sizeof answer);
  return 1;
}

extern "C" void xcb_disconnect(xcb_connection_t* c) {
  using namespace platform::x11;
  static const auto real = next<void (*)(xcb_connection_t*)>("xcb_disconnect");
  if (c != nullptr) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.connections.erase(c);
    if (t_settingUp >= 0) r.settingUp.erase(t_settingUp);  // a set-up that failed
  }
  real(c);
}

namespace platform::x11 {

std::string_view describe(ConnectError error) {
  switch (error) {
    case ConnectError::noDisplay:
      return "no display";
    case ConnectError::notResponding:
      return "display not responding";
  }
  return "no display";
}

std::expected<Display*, ConnectError> openDisplay(const char* name, std::chrono::milliseconds bound) {
  Attempt attempt(bound);
  attempt.xlib = g_keepRunning.load();
  Attempt* const outer = t_attempt;
  t_attempt = &attempt;
  // Nothing between here and the escape holds anything to undo.
  if (setjmp(attempt.escape) != 0) {
    t_attempt = outer;
    // The half-made display is never used again; its connection goes, its memory stays known.
    if (attempt.connection) {
      settle(attempt.connection);
      xcb_disconnect(const_cast<xcb_connection_t*>(attempt.connection));
    }
    return std::unexpected(attempt.cut ? ConnectError::notResponding : ConnectError::noDisplay);
  }
  Display* display = XOpenDisplay(name != nullptr && *name != '\0' ? name : nullptr);
  t_attempt = outer;
  if (display == nullptr) {
    return std::unexpected(attempt.cut ? ConnectError::notResponding : ConnectError::noDisplay);
  }
  XSetIOErrorExitHandler(display, &stayAfterBrokenConnection, nullptr);
  settle(XGetXCBConnection(display));
  if (attempt.cut) {
    // Given up as its open ended: it is no connection.
    closeDisplay(display);
    return std::unexpected(ConnectError::notResponding);
  }
  return display;
}

std::expected<xcb_connection_t*, ConnectError> connect(const char* name, int* screen,
                                                       std::chrono::milliseconds bound) {
  Attempt attempt(bound);
  Attempt* const outer = t_attempt;
  t_attempt = &attempt;
  xcb_connection_t* c = xcb_connect(name != nullptr && *name != '\0' ? name : nullptr, screen);
  t_attempt = outer;
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::unexpected(attempt.cut ? ConnectError::notResponding : ConnectError::noDisplay);
  }
  return c;
}

std::expected<void, ConnectError> reach(const char* name, std::chrono::milliseconds bound) {
  auto c = connect(name, nullptr, bound);
  if (!c) return std::unexpected(c.error());
  disconnect(*c);
  return {};
}

void closeDisplay(Display* display) {
  if (display == nullptr) return;
  {
    auto& r = registry();
    std::unique_lock lock(r.mu);
    const auto it = r.connections.find(XGetXCBConnection(display));
    if (it != r.connections.end() && !it->second.cut) {
      it->second.deadline = Clock::now() + kAnswerBound;
      it->second.closing = true;
      r.watch(lock);
    }
  }
  // The registry's entry goes in xcb_disconnect, before the socket closes.
  XCloseDisplay(display);
}

void disconnect(xcb_connection_t* connection) {
  if (connection != nullptr) xcb_disconnect(connection);
}

void abandonConnections() {
  keepRunningWhenServersGo();
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& [fd, s] : r.settingUp) Registry::cut(s);
  for (auto& [c, s] : r.connections) Registry::cut(s);
}

std::unique_ptr<ServerProbe> ServerProbe::open(const char* name) {
  return std::unique_ptr<ServerProbe>(new ServerProbe(name != nullptr ? name : ""));
}

ServerProbe::~ServerProbe() {
  disconnect(connection_);
}

bool ServerProbe::silent(int timeoutMillis) {
  if (connection_ == nullptr) {
    auto c = connect(name_.c_str(), nullptr, std::chrono::milliseconds(timeoutMillis));
    if (!c) return c.error() == ConnectError::notResponding;
    connection_ = *c;
  }
  xcb_connection_t* c = connection_;
  if (connectionLost(c)) return false;
  // The smallest request with a reply; the few bytes of it always fit the socket, so the flush never waits.
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c);
  xcb_flush(c);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMillis);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, cookie.sequence, &reply, &error)) {
      std::free(reply);
      std::free(error);
      return false;  // answered, or the connection broke
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
  xcb_discard_reply(c, cookie.sequence);  // should it come after all
  return !xcb_connection_has_error(c);
}

void keepRunningWhenServersGo() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_keepRunning.store(true);
    XSetIOErrorHandler(&ignoreBrokenConnection);
  });
}

bool connectionLost(xcb_connection_t* c) {
  if (c == nullptr || xcb_connection_has_error(c) != 0) return true;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  const auto it = r.connections.find(c);
  return it != r.connections.end() && it->second.cut;
}

bool connectionLost(Display* display) {
  return connectionLost(XGetXCBConnection(display));
}

bool reclaim(Display* display) {
  if (connectionLost(display)) return false;
  XFlush(display);  // takes the socket back from xcb, and sends what Xlib holds
  return !connectionLost(display);
}

bool askExtension(Display* display, const std::function<bool()>& query) {
  if (connectionLost(display)) return false;
  const bool present = query();
  return present && !connectionLost(display);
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
