#include "platform/windows/x11_window_list.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "platform/x11/x11_support.h"

namespace platform::windows {

namespace {

constexpr const char* kAtomNames[] = {
    "WM_STATE",
    "_NET_CLIENT_LIST",
    "UTF8_STRING",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "_NET_WM_WINDOW_OPACITY",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
};
enum AtomIndex {
  kWmState,
  kClientList,
  kUtf8String,
  kWmPid,
  kWmName,
  kOpacity,
  kState,
  kStateHidden,
  kStateAbove,
  kType,
  kTypeDesktop,
  kTypeDock,
  kFirstMenuType,  // this one and every type after it float like menus
  kAtomCount = sizeof(kAtomNames) / sizeof(kAtomNames[0]),
};

constexpr int64_t kAboveLayer = 3;
constexpr int64_t kDockLayer = 20;
constexpr int64_t kMenuLayer = 101;
// How deep a frame may nest its client.
constexpr int kClientSearchDepth = 3;

std::optional<std::string> processName(long pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  if (!std::getline(comm, name) || name.empty()) return std::nullopt;
  return name;
}

template <typename T>
bool contains(const std::vector<T>& atoms, Atom a) {
  return std::find(atoms.begin(), atoms.end(), static_cast<T>(a)) != atoms.end();
}

}  // namespace

struct X11WindowList::Impl {
  Display* display = nullptr;
  Window root = 0;
  Atom atoms[kAtomCount] = {};
  mutable std::mutex mu;

  ~Impl() {
    if (display) XCloseDisplay(display);
  }

  bool hasWmState(Window w) const {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(display, w, atoms[kWmState], 0, 0, False, AnyPropertyType, &type, &format, &n,
                                       &after, &data) == Success;
    if (data) XFree(data);
    return ok && type != 0;
  }

  std::vector<Window> children(Window w) const {
    Window r = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    std::vector<Window> out;
    if (XQueryTree(display, w, &r, &parent, &kids, &n) && kids) {
      out.assign(kids, kids + n);
      XFree(kids);
    }
    return out;
  }

  // The clients the window manager lists: where the client inside a frame is likely to be found.
  std::vector<Window> managedClients() const {
    std::vector<Window> out;
    for (auto w : x11::longs(display, root, atoms[kClientList], XA_WINDOW)) out.push_back(static_cast<Window>(w));
    std::sort(out.begin(), out.end());
    return out;
  }

  // The client a top-level window stands for: itself when it carries WM_STATE, else the first
  // window below it (breadth first) that does, else itself. A frame holds dozens of decoration
  // windows; the window manager's own client list names which of them to ask first.
  Window clientOf(Window top, const std::vector<Window>& managed) const {
    if (hasWmState(top)) return top;
    std::vector<Window> level = children(top);
    for (Window c : level) {
      if (std::binary_search(managed.begin(), managed.end(), c) && hasWmState(c)) return c;
    }
    for (int depth = 0; depth < kClientSearchDepth && !level.empty(); ++depth) {
      std::vector<Window> next;
      for (Window w : level) {
        if (hasWmState(w)) return w;
        if (depth + 1 < kClientSearchDepth) {
          for (Window c : children(w)) next.push_back(c);
        }
      }
      level = std::move(next);
    }
    return top;
  }

  std::optional<Record> describe(Window client, const XWindowAttributes& a, bool overrideRedirect,
                                 const ListOptions& options) const {
    // One request tells which properties exist; only those are read.
    int count = 0;
    Atom* present = XListProperties(display, client, &count);
    std::vector<Atom> has(present, present + (present ? count : 0));
    if (present) XFree(present);
    const auto longsIfPresent = [&](int index, Atom type) {
      return contains(has, atoms[index]) ? x11::longs(display, client, atoms[index], type)
                                         : std::vector<unsigned long>{};
    };

    const auto types = longsIfPresent(kType, XA_ATOM);
    const bool desktop = contains(types, atoms[kTypeDesktop]);
    if (desktop && options.excludeDesktopElements) return std::nullopt;
    const auto states = longsIfPresent(kState, XA_ATOM);
    const bool onScreen = a.map_state == IsViewable && !contains(states, atoms[kStateHidden]);
    if (options.scope == Scope::onScreen && !onScreen) return std::nullopt;

    int64_t layer = 0;
    const bool menuLike =
        std::any_of(atoms + kFirstMenuType, atoms + kAtomCount, [&](Atom t) { return contains(types, t); });
    if (desktop) {
      layer = kDesktopLayer;
    } else if (overrideRedirect || menuLike) {
      layer = kMenuLayer;
    } else if (contains(types, atoms[kTypeDock])) {
      layer = kDockLayer;
    } else if (contains(states, atoms[kStateAbove])) {
      layer = kAboveLayer;
    }

    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display, client, root, 0, 0, &x, &y, &child)) return std::nullopt;

    Record r;
    r.emplace(kWindowNumber, static_cast<uint32_t>(client));
    r.emplace(kWindowBounds, boundsRecord(x, y, a.width, a.height));
    r.emplace(kWindowLayer, layer);
    r.emplace(kWindowIsOnscreen, onScreen);
    if (const auto pid = longsIfPresent(kWmPid, XA_CARDINAL); !pid.empty()) {
      const auto p = static_cast<int32_t>(pid[0]);
      r.emplace(kWindowOwnerPID, p);
      if (auto name = processName(p)) r.emplace(kWindowOwnerName, std::move(*name));
    }
    std::optional<std::string> title;
    if (contains(has, atoms[kWmName])) title = x11::text(display, client, atoms[kWmName], atoms[kUtf8String]);
    if (!title && contains(has, XA_WM_NAME)) title = x11::text(display, client, XA_WM_NAME, atoms[kUtf8String]);
    if (title) r.emplace(kWindowName, std::move(*title));
    if (const auto o = longsIfPresent(kOpacity, XA_CARDINAL); !o.empty()) {
      r.emplace(kWindowAlpha, static_cast<double>(o[0]) / 4294967295.0);
    }
    return r;
  }

  std::optional<Record> describeTop(Window top, const ListOptions& options, const std::vector<Window>& managed) const {
    XWindowAttributes ta{};
    if (!XGetWindowAttributes(display, top, &ta) || ta.c_class == InputOnly) return std::nullopt;
    if (options.scope == Scope::onScreen && ta.map_state != IsViewable) return std::nullopt;
    if (ta.override_redirect) return describe(top, ta, true, options);
    const Window client = clientOf(top, managed);
    if (client == top) return describe(top, ta, false, options);
    XWindowAttributes ca{};
    if (!XGetWindowAttributes(display, client, &ca)) return std::nullopt;
    return describe(client, ca, false, options);
  }

  // The child of the root that holds w; nothing for the root itself or a window that is gone.
  std::optional<Window> topLevelOf(Window w) const {
    for (;;) {
      Window r = 0, parent = 0, *kids = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(display, w, &r, &parent, &kids, &n)) return std::nullopt;
      if (kids) XFree(kids);
      if (parent == 0) return std::nullopt;
      if (parent == root) return w;
      w = parent;
    }
  }
};

std::unique_ptr<X11WindowList> X11WindowList::open(const char* displayName) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(displayName);
  if (!impl->display) return nullptr;
  impl->root = DefaultRootWindow(impl->display);
  XInternAtoms(impl->display, const_cast<char**>(kAtomNames), kAtomCount, False, impl->atoms);
  return std::unique_ptr<X11WindowList>(new X11WindowList(std::move(impl)));
}

X11WindowList::X11WindowList(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11WindowList::~X11WindowList() = default;

std::optional<std::vector<Record>> X11WindowList::list(const ListOptions& options) const {
  std::lock_guard lock(impl_->mu);
  x11::XErrorTrap trap(impl_->display);
  Window r = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(impl_->display, impl_->root, &r, &parent, &kids, &n)) return std::nullopt;
  const auto managed = impl_->managedClients();
  std::vector<Record> out;
  for (unsigned int i = n; i-- > 0;) {
    trap.clear();
    auto rec = impl_->describeTop(kids[i], options, managed);
    if (rec && !trap.caught()) out.push_back(std::move(*rec));
  }
  if (kids) XFree(kids);
  return out;
}

std::optional<std::vector<Record>> X11WindowList::window(WindowID id) const {
  std::lock_guard lock(impl_->mu);
  x11::XErrorTrap trap(impl_->display);
  std::vector<Record> out;
  const Window w = id;
  XWindowAttributes a{};
  if (w == 0 || w == impl_->root || !XGetWindowAttributes(impl_->display, w, &a) || a.c_class == InputOnly) {
    return out;
  }
  const auto top = impl_->topLevelOf(w);
  if (!top) return out;
  const bool overrideRedirect = *top == w && a.override_redirect;
  // Only a client (or a top-level window that stands for itself) is a window of the list.
  if (!overrideRedirect && impl_->clientOf(*top, impl_->managedClients()) != w) return out;
  auto rec = impl_->describe(w, a, overrideRedirect, ListOptions{Scope::all, false});
  if (rec && !trap.caught()) out.push_back(std::move(*rec));
  return out;
}

}  // namespace platform::windows
