#include "platform/workspace/testing/xvfb_session.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/x11/x11_support.h"

extern char** environ;

namespace platform::workspace::testing {
namespace {

pid_t spawnWith(const std::string& path, const std::vector<std::string>& args, const std::string& display,
                const posix_spawn_file_actions_t* actions) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).starts_with("DISPLAY=")) continue;
    env.emplace_back(*e);
  }
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, path.c_str(), actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

// Xvfb, writing its display number to `displayFd`, and killed when the thread that started it
// ends: a test that crashes must not leave a server behind. Its clients (the window manager, test
// clients) end with it, as their connection goes. Without -noreset the server resets each time its
// last client leaves and refuses connections while it does: a test that opens and closes its own
// connections one after another would then sometimes find no display.
// `display` (":N") names the number to take; empty: the first free one.
pid_t spawnServer(int displayFd, const std::string& screen, const std::string& display = {}) {
  std::vector<const char*> argv{"Xvfb"};
  if (!display.empty()) argv.push_back(display.c_str());
  for (const char* a : {"-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0"}) argv.push_back(a);
  argv.push_back(screen.c_str());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the test already ended
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(displayFd, 3);
  ::dup2(devnull, 1);
  ::dup2(devnull, 2);
  ::execvp(argv[0], const_cast<char* const*>(argv.data()));
  ::_exit(127);
}

bool windowManagerReady(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  const bool ok = XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SUPPORTED", False), 0, 1, False,
                                     XA_ATOM, &type, &format, &n, &after, &data) == Success &&
                  n > 0;
  if (data) XFree(data);
  XCloseDisplay(d);
  return ok;
}

}  // namespace

bool eventually(const std::function<bool()>& condition, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

std::unique_ptr<XvfbSession> XvfbSession::start(bool withWindowManager, std::string* why, const std::string& screen) {
  std::unique_ptr<XvfbSession> s(new XvfbSession());
  s->screen_ = screen;
  s->windowManager_ = withWindowManager;
  if (!s->startServer({}, why)) return nullptr;
  return s;
}

bool XvfbSession::restartServer(std::string* why) {
  if (server_ > 0) killServer();
  return startServer(display_, why);
}

bool XvfbSession::startServer(const std::string& display, std::string* why) {
  const auto fail = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("no pipe for -displayfd");
  const pid_t xvfb = spawnServer(fds[1], screen_, display);
  ::close(fds[1]);
  if (xvfb < 0) {
    ::close(fds[0]);
    return fail("Xvfb could not be started");
  }
  // The server first: clients end before it.
  children_.insert(children_.begin(), xvfb);
  server_ = xvfb;
  // Xvfb writes its display number and a newline once it accepts connections.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    const ssize_t n = ::read(fds[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  if (number.empty()) {
    return fail("Xvfb named no display within 15 s" + (display.empty() ? "" : " (" + display + " taken?)"));
  }
  display_ = ":" + number;
  if (windowManager_) {
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const pid_t wm = spawnWith("openbox", {"--sm-disable"}, display_, &quiet);
    posix_spawn_file_actions_destroy(&quiet);
    if (wm < 0) return fail("openbox could not be started");
    children_.push_back(wm);
    const auto wmDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!windowManagerReady(display_)) {
      if (std::chrono::steady_clock::now() > wmDeadline) return fail("openbox was not ready within 15 s");
      if (::waitpid(wm, nullptr, WNOHANG) == wm) {
        std::erase(children_, wm);
        return fail("openbox exited at start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return true;
}

pid_t XvfbSession::spawn(const std::string& path, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const pid_t pid = spawnWith(path, args, display_, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid > 0) children_.push_back(pid);
  return pid;
}

pid_t XvfbSession::spawnWithInput(const std::string& path, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  const pid_t pid = spawnWith(path, args, display_, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (pid <= 0) {
    ::close(fds[1]);
    return pid;
  }
  children_.push_back(pid);
  inputs_[pid] = fds[1];
  return pid;
}

bool XvfbSession::tell(pid_t pid, const std::string& line) {
  const auto it = inputs_.find(pid);
  if (it == inputs_.end()) return false;
  const std::string text = line + "\n";
  // A program that has exited closes the pipe: writing then must fail, not raise SIGPIPE.
  const sighandler_t previous = ::signal(SIGPIPE, SIG_IGN);
  const bool ok = ::write(it->second, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::signal(SIGPIPE, previous);
  return ok;
}

void XvfbSession::kill(pid_t pid) {
  if (const auto it = inputs_.find(pid); it != inputs_.end()) {
    ::close(it->second);
    inputs_.erase(it);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::erase(children_, pid);
}

void XvfbSession::killServer() {
  if (server_ <= 0) return;
  const pid_t server = server_;
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  server_ = -1;
  std::erase(children_, server);
  // What a server that ends by itself removes.
  const std::string number = display_.substr(1);
  ::unlink(("/tmp/.X" + number + "-lock").c_str());
  ::unlink(("/tmp/.X11-unix/X" + number).c_str());
}

void XvfbSession::stopServer() {
  if (server_ > 0) ::kill(server_, SIGSTOP);
}

void XvfbSession::continueServer() {
  if (server_ > 0) ::kill(server_, SIGCONT);
}

std::string XvfbSession::debugState() const {
  std::string out = "display=" + display_;
  for (pid_t c : children_) out += " child" + std::to_string(c) + "=" + std::to_string(::kill(c, 0) == 0);
  out += " wm=" + std::to_string(windowManagerReady(display_));
  return out;
}

bool XvfbSession::waitForManagedClient(pid_t pid, int timeoutSeconds) const {
  return eventually([&] { return clientWindow(pid) != 0; }, timeoutSeconds);
}

XvfbSession::~XvfbSession() {
  continueServer();  // a stopped server would hold up its clients' ends, and ignore its own
  for (const auto& [pid, fd] : inputs_) ::close(fd);
  // Clients first, the server last.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    ::kill(*it, SIGTERM);
    ::waitpid(*it, nullptr, 0);
  }
}

unsigned long XvfbSession::waitForViewableWindowOfClass(const std::string& cls, int timeoutSeconds) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return 0;
  const auto viewable = [&]() -> unsigned long {
    const platform::x11::XErrorTrap trap(d);  // a window may go while it is looked at
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    unsigned long found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
    for (unsigned int i = 0; i < count && found == 0; ++i) {
      XWindowAttributes a{};
      if (platform::x11::windowClass(d, children[i]) == cls && XGetWindowAttributes(d, children[i], &a) &&
          a.map_state == IsViewable) {
        found = children[i];
      }
    }
    if (children) XFree(children);
    return found;
  };
  unsigned long window = 0;
  eventually([&] { return (window = viewable()) != 0; }, timeoutSeconds);
  XCloseDisplay(d);
  return window;
}

bool XvfbSession::waitForWindowState(unsigned long window, bool viewable, int width, int height,
                                     int timeoutSeconds) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return false;
  const bool reached = eventually(
      [&] {
        const platform::x11::XErrorTrap trap(d);
        XWindowAttributes a{};
        return XGetWindowAttributes(d, window, &a) && !trap.caught() && (a.map_state == IsViewable) == viewable &&
               (width == 0 || a.width == width) && (height == 0 || a.height == height);
      },
      timeoutSeconds);
  XCloseDisplay(d);
  return reached;
}

unsigned long XvfbSession::clientWindow(pid_t pid) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return 0;
  const Atom clientList = XInternAtom(d, "_NET_CLIENT_LIST", False);
  const Atom wmPid = XInternAtom(d, "_NET_WM_PID", False);
  const auto first = [&](Window w, Atom property, Atom type) {
    std::vector<unsigned long> out;
    Atom actual = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &n, &after, &data) == Success &&
        data) {
      if (format == 32) out.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + n);
      XFree(data);
    }
    return out;
  };
  unsigned long found = 0;
  {
    // A listed window may be destroyed before its process id is read: its error must not end the
    // test program.
    const platform::x11::XErrorTrap trap(d);
    for (auto w : first(DefaultRootWindow(d), clientList, XA_WINDOW)) {
      const auto p = first(static_cast<Window>(w), wmPid, XA_CARDINAL);
      if (!p.empty() && static_cast<pid_t>(p[0]) == pid) found = w;
    }
  }
  XCloseDisplay(d);
  return found;
}

bool XvfbSession::waitForPointerGrab(int timeoutSeconds) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return false;
  bool grabbed = false;
  eventually(
      [&] {
        const int rc = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None,
                                    None, CurrentTime);
        if (rc == GrabSuccess) {
          XUngrabPointer(d, CurrentTime);
          XSync(d, False);
          return false;
        }
        grabbed = rc == AlreadyGrabbed;
        return grabbed;
      },
      timeoutSeconds);
  XCloseDisplay(d);
  return grabbed;
}

void XvfbSession::click(int x, int y) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

void XvfbSession::movePointer(int x, int y) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return;
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

void XvfbSession::buttonDown(unsigned int button) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return;
  XTestFakeButtonEvent(d, button, True, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

void XvfbSession::buttonUp(unsigned int button) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return;
  XTestFakeButtonEvent(d, button, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

void XvfbSession::pressKey(const char* keysymName) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return;
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysymName));
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

void XvfbSession::typeText(std::string_view text) const {
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return;
  const KeyCode shift = XKeysymToKeycode(d, XStringToKeysym("Shift_L"));
  for (const char c : text) {
    // Printable Latin-1 characters are their own keysyms.
    const auto sym = static_cast<KeySym>(static_cast<unsigned char>(c));
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (code == 0) continue;
    const bool shifted = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XSync(d, False);
    // One key at a time, as a person types.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  XCloseDisplay(d);
}

}  // namespace platform::workspace::testing
