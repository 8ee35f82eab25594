#include "platform/workspace/x11_workspace.h"

#include "platform/x11/x11_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <vector>

namespace platform::workspace {

struct X11Workspace::Impl {
  Display* display = nullptr;
  Window root = 0;
  Atom activeWindow = 0, wmPid = 0, clientList = 0, supported = 0;

  ~Impl() { x11::closeDisplay(display); }

  std::vector<unsigned long> longs(Window w, Atom property, Atom type) const {
    return x11::longs(display, w, property, type);
  }

  std::optional<int32_t> pidOf(Window w) const {
    const auto v = longs(w, wmPid, XA_CARDINAL);
    if (v.empty()) return std::nullopt;
    return static_cast<int32_t>(v[0]);
  }

  std::optional<std::string> classOf(Window w) const { return x11::windowClass(display, w); }

  // Top-level client windows: the window manager's list, else the root's children and theirs
  // (a reparenting window manager puts each client inside a frame).
  std::vector<Window> clients() const {
    std::vector<Window> out;
    for (auto w : longs(root, clientList, XA_WINDOW)) out.push_back(static_cast<Window>(w));
    if (!out.empty()) return out;
    Window r = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, root, &r, &parent, &children, &n)) return out;
    for (unsigned int i = 0; i < n; ++i) {
      out.push_back(children[i]);
      Window* inner = nullptr;
      unsigned int m = 0;
      if (XQueryTree(display, children[i], &r, &parent, &inner, &m)) {
        for (unsigned int j = 0; j < m; ++j) out.push_back(inner[j]);
        if (inner) XFree(inner);
      }
    }
    if (children) XFree(children);
    return out;
  }

  std::optional<Window> windowOf(int32_t pid) const {
    for (Window w : clients()) {
      if (pidOf(w) == pid) return w;
    }
    return std::nullopt;
  }

  RunningApplication describe(Window w, int32_t pid) const {
    RunningApplication app;
    app.processIdentifier = pid;
    app.bundleIdentifier = classOf(w);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && !name.empty()) app.localizedName = name;
    app.terminated = ::kill(pid, 0) != 0 && errno == ESRCH;
    return app;
  }

  bool windowManagerHandlesActivation() const {
    for (auto a : longs(root, supported, XA_ATOM)) {
      if (static_cast<Atom>(a) == activeWindow) return true;
    }
    return false;
  }

  bool requestActivation(Window w, long sourceIndication, Window requestor) {
    if (!windowManagerHandlesActivation()) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.serial = 0;
    e.xclient.send_event = True;
    e.xclient.display = display;
    e.xclient.window = w;
    e.xclient.message_type = activeWindow;
    e.xclient.format = 32;
    e.xclient.data.l[0] = sourceIndication;
    e.xclient.data.l[1] = CurrentTime;
    e.xclient.data.l[2] = static_cast<long>(requestor);
    const Status sent = XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XSync(display, False);
    return sent != 0;
  }
};

std::unique_ptr<X11Workspace> X11Workspace::open(const char* displayName) {
  auto impl = std::make_unique<Impl>();
  const auto opened = x11::openDisplay(displayName);
  if (!opened) return nullptr;
  impl->display = *opened;
  impl->root = DefaultRootWindow(impl->display);
  impl->activeWindow = XInternAtom(impl->display, "_NET_ACTIVE_WINDOW", False);
  impl->wmPid = XInternAtom(impl->display, "_NET_WM_PID", False);
  impl->clientList = XInternAtom(impl->display, "_NET_CLIENT_LIST", False);
  impl->supported = XInternAtom(impl->display, "_NET_SUPPORTED", False);
  return std::unique_ptr<X11Workspace>(new X11Workspace(std::move(impl)));
}

X11Workspace::X11Workspace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11Workspace::~X11Workspace() = default;

std::optional<RunningApplication> X11Workspace::frontmostApplication() {
  const x11::XErrorTrap trap(impl_->display);
  const auto active = impl_->longs(impl_->root, impl_->activeWindow, XA_WINDOW);
  if (active.empty() || active[0] == 0) return std::nullopt;
  const Window w = static_cast<Window>(active[0]);
  const auto pid = impl_->pidOf(w);
  if (!pid) return RunningApplication{};  // a window without a process identifier
  return impl_->describe(w, *pid);
}

std::optional<RunningApplication> X11Workspace::runningApplication(int32_t pid) {
  const x11::XErrorTrap trap(impl_->display);
  const auto w = impl_->windowOf(pid);
  if (!w) return std::nullopt;
  return impl_->describe(*w, pid);
}

std::vector<RunningApplication> X11Workspace::runningApplications(const std::string& bundleIdentifier) {
  const x11::XErrorTrap trap(impl_->display);
  std::vector<RunningApplication> out;
  for (const Window w : impl_->clients()) {
    if (impl_->classOf(w) != bundleIdentifier) continue;
    const auto pid = impl_->pidOf(w);
    if (!pid) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& a) { return a.processIdentifier == *pid; })) continue;
    out.push_back(impl_->describe(w, *pid));
  }
  return out;
}

bool X11Workspace::activateFromApplication(int32_t pid, const RunningApplication& source) {
  const x11::XErrorTrap trap(impl_->display);
  const auto w = impl_->windowOf(pid);
  if (!w) return false;
  const Window requestor = impl_->windowOf(source.processIdentifier).value_or(0);
  return impl_->requestActivation(*w, /*application=*/1, requestor);
}

bool X11Workspace::activate(int32_t pid) {
  const x11::XErrorTrap trap(impl_->display);
  const auto w = impl_->windowOf(pid);
  if (!w) return false;
  return impl_->requestActivation(*w, /*pager, a direct request=*/2, 0);
}

}  // namespace platform::workspace
