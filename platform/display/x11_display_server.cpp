#include "platform/display/x11_display_server.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "platform/display/display_change_observers.h"
#include "platform/x11/x11_support.h"

namespace platform::display {

namespace {

struct Monitor {
  DisplayID id = 0;
  Bounds bounds;
  bool primary = false;
};

}  // namespace

struct X11DisplayServer::Impl {
  Display* display = nullptr;
  std::string displayName;
  Window root = 0;
  bool hasDpms = false;
  mutable std::mutex mu;

  DisplayChangeObservers changes;
  std::atomic<bool> gone{false};  // the watch's connection ended without being asked to
  std::mutex watchMu;
  std::thread watcher;
  int stopPipe[2] = {-1, -1};
  std::mutex probeMu;
  std::unique_ptr<x11::ServerProbe> probe;

  ~Impl() {
    if (watcher.joinable()) {
      (void)::write(stopPipe[1], "x", 1);
      watcher.join();
    }
    for (int fd : stopPipe) {
      if (fd >= 0) ::close(fd);
    }
    x11::closeDisplay(display);
  }

  // Listens for RandR changes on a connection of its own, so the queries never wait behind it.
  void startWatching() {
    std::lock_guard lock(watchMu);
    if (watcher.joinable()) return;
    const auto opened = x11::openDisplay(displayName.c_str());
    if (!opened) return;
    Display* events = *opened;
    if (::pipe(stopPipe) != 0) {
      x11::closeDisplay(events);
      return;
    }
    int eventBase = 0, errorBase = 0;
    // A connection lost already is met by the watch at once, as the server's going.
    if (x11::askExtension(events, [&] { return XRRQueryExtension(events, &eventBase, &errorBase) != 0; })) {
      XRRSelectInput(events, DefaultRootWindow(events),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
      // Monitors set by clients come as a new configuration of the root window, not as RandR events.
      XSelectInput(events, DefaultRootWindow(events), StructureNotifyMask);
      XSync(events, False);
    }
    watcher = std::thread([this, events, eventBase] {
      pollfd fds[2] = {{ConnectionNumber(events), POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      for (;;) {
        bool changed = false;
        while (XPending(events) > 0) {
          XEvent e;
          XNextEvent(events, &e);
          XRRUpdateConfiguration(&e);
          if (e.type == eventBase + RRScreenChangeNotify || e.type == eventBase + RRNotify || e.type == ConfigureNotify)
            changed = true;
        }
        if (changed) changes.notify();
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) break;
        if ((fds[0].revents & (POLLERR | POLLHUP)) || x11::connectionLost(events)) {
          // The server went away, and every display with it.
          gone.store(true);
          changes.notify();
          break;
        }
      }
      x11::closeDisplay(events);
    });
  }

  // The monitors, the one on the primary output first; nothing when the server does not answer.
  std::optional<std::vector<Monitor>> monitors() const {
    std::lock_guard lock(mu);
    if (x11::connectionLost(display)) return std::nullopt;
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &n);
    if (!info) return std::nullopt;
    std::vector<Monitor> out;
    for (int i = 0; i < n; ++i) {
      if (info[i].noutput < 1) continue;  // a monitor without an output shows nothing
      out.push_back(Monitor{static_cast<DisplayID>(info[i].outputs[0]),
                            Bounds{static_cast<double>(info[i].x), static_cast<double>(info[i].y),
                                   static_cast<double>(info[i].width), static_cast<double>(info[i].height)},
                            info[i].primary != 0});
    }
    XRRFreeMonitors(info);
    std::stable_partition(out.begin(), out.end(), [](const Monitor& m) { return m.primary; });
    return out;
  }

  bool asleep() const {
    if (!hasDpms) return false;
    std::lock_guard lock(mu);
    if (x11::connectionLost(display)) return false;
    CARD16 level = 0;
    BOOL enabled = False;
    if (!DPMSInfo(display, &level, &enabled)) return false;
    return enabled && level != DPMSModeOn;
  }

  std::optional<Monitor> find(DisplayID id) const {
    const auto all = monitors();
    if (!all) return std::nullopt;
    for (const auto& m : *all) {
      if (m.id == id) return m;
    }
    return std::nullopt;
  }
};

std::unique_ptr<X11DisplayServer> X11DisplayServer::open(const char* displayName) {
  auto impl = std::make_unique<Impl>();
  const auto opened = x11::openDisplay(displayName);
  if (!opened) return nullptr;
  impl->display = *opened;
  impl->displayName = DisplayString(impl->display);
  impl->root = DefaultRootWindow(impl->display);
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!x11::askExtension(impl->display, [&] {
        return XRRQueryExtension(impl->display, &eventBase, &errorBase) &&
               XRRQueryVersion(impl->display, &major, &minor) && (major > 1 || (major == 1 && minor >= 5));
      })) {
    return nullptr;
  }
  impl->hasDpms = x11::askExtension(impl->display, [&] {
    return DPMSQueryExtension(impl->display, &eventBase, &errorBase) && DPMSCapable(impl->display);
  });
  impl->probe = x11::ServerProbe::open(impl->displayName.c_str());
  return std::unique_ptr<X11DisplayServer>(new X11DisplayServer(std::move(impl)));
}

X11DisplayServer::X11DisplayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11DisplayServer::~X11DisplayServer() = default;

std::optional<std::vector<DisplayID>> X11DisplayServer::onlineDisplayList() const {
  const auto all = impl_->monitors();
  if (!all) return std::nullopt;
  std::vector<DisplayID> out;
  for (const auto& m : *all) out.push_back(m.id);
  return out;
}

std::optional<std::vector<DisplayID>> X11DisplayServer::activeDisplayList() const {
  auto online = onlineDisplayList();
  if (online && impl_->asleep()) online->clear();
  return online;
}

DisplayID X11DisplayServer::mainDisplayID() const {
  const auto all = impl_->monitors();
  return all && !all->empty() ? all->front().id : 0;
}

Bounds X11DisplayServer::displayBounds(DisplayID id) const {
  const auto m = impl_->find(id);
  return m ? m->bounds : Bounds{};
}

std::optional<DisplayMode> X11DisplayServer::currentMode(DisplayID id) const {
  const auto m = impl_->find(id);
  if (!m) return std::nullopt;
  const auto w = static_cast<int64_t>(m->bounds.width);
  const auto h = static_cast<int64_t>(m->bounds.height);
  return DisplayMode{w, h, w, h};
}

bool X11DisplayServer::isAsleep(DisplayID id) const {
  return impl_->find(id) && impl_->asleep();
}

std::optional<std::vector<DisplayID>> X11DisplayServer::displaysWithPoint(double x, double y, uint32_t maxCount) const {
  const auto all = impl_->monitors();
  if (!all) return std::nullopt;
  std::vector<DisplayID> out;
  for (const auto& m : *all) {
    if (out.size() < maxCount && contains(m.bounds, x, y)) out.push_back(m.id);
  }
  return out;
}

std::optional<std::vector<DisplayID>> X11DisplayServer::displaysWithRect(const Bounds& rect, uint32_t maxCount) const {
  const auto all = impl_->monitors();
  if (!all) return std::nullopt;
  std::vector<DisplayID> out;
  for (const auto& m : *all) {
    if (out.size() < maxCount && meets(m.bounds, rect)) out.push_back(m.id);
  }
  return out;
}

std::vector<Screen> X11DisplayServer::screens() const {
  std::vector<Screen> out;
  if (const auto all = impl_->monitors()) {
    for (const auto& m : *all) out.push_back(Screen{m.id, 1.0});
  }
  return out;
}

uint64_t X11DisplayServer::addChangeObserver(std::function<void()> handler) const {
  const uint64_t token = impl_->changes.add(std::move(handler));
  impl_->startWatching();
  return token;
}

void X11DisplayServer::removeChangeObserver(uint64_t token) const { impl_->changes.remove(token); }

bool X11DisplayServer::serverGone() const {
  if (impl_->gone.load()) return true;
  // Not under the queries' lock: a query may be waiting on a server that does not answer.
  return x11::connectionLost(impl_->display);
}

bool X11DisplayServer::unresponsive(int timeoutMillis) const {
  std::lock_guard lock(impl_->probeMu);
  return impl_->probe && impl_->probe->silent(timeoutMillis);
}

void X11DisplayServer::abandon() const {
  x11::abandonConnections();
}

}  // namespace platform::display
