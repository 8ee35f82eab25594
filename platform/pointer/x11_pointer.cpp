#include "platform/pointer/x11_pointer.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "platform/x11/x11_input.h"
#include "platform/x11/x11_support.h"

namespace platform::pointer {

namespace {

std::optional<State> queryPointer(Display* display) {
  if (x11::connectionLost(display)) return std::nullopt;
  ::Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  // The root coordinates are set even when the pointer is on another screen of the server.
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
  if (root == 0) return std::nullopt;
  State s;
  s.global = {static_cast<double>(rootX), static_cast<double>(rootY)};
  if (mask & Button1Mask) s.pressedButtons |= kLeftButtonBit;
  if (mask & Button3Mask) s.pressedButtons |= kRightButtonBit;
  if (mask & Button2Mask) s.pressedButtons |= kOtherButtonBit;
  return s;
}

// One monitor: its own connection, read on its own thread.
class Monitor {
 public:
  static std::unique_ptr<Monitor> start(const std::string& displayName, tal::base::SerialQueue& mainQueue,
                                        const tal::base::Clock& clock, ButtonHandler handler) {
    const auto opened = x11::openDisplay(displayName.c_str());
    if (!opened) return nullptr;
    Display* display = *opened;
    const auto opcode = x11::xinput2Opcode(display);
    if (!opcode || !x11::selectRawEvents(display, *opcode, {XI_RawButtonPress, XI_RawButtonRelease})) {
      x11::closeDisplay(display);
      return nullptr;
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      x11::closeDisplay(display);
      return nullptr;
    }
    std::unique_ptr<Monitor> m(new Monitor(display, *opcode, wake, mainQueue, clock, std::move(handler)));
    m->readButtonMap();
    m->thread_ = std::thread([raw = m.get()] { raw->run(); });
    return m;
  }

  ~Monitor() {
    alive_->store(false, std::memory_order_release);
    const uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(wake_);
    x11::closeDisplay(display_);
  }

 private:
  Monitor(Display* display, int opcode, int wake, tal::base::SerialQueue& mainQueue, const tal::base::Clock& clock,
          ButtonHandler handler)
      : display_(display),
        opcode_(opcode),
        wake_(wake),
        mainQueue_(mainQueue),
        clock_(clock),
        handler_(std::make_shared<ButtonHandler>(std::move(handler))) {}

  void readButtonMap() {
    if (x11::connectionLost(display_)) return;
    const int n = XGetPointerMapping(display_, map_.data(), static_cast<int>(map_.size()));
    mapped_ = std::max(0, n);
  }

  // The logical button of a physical one, through the server's map.
  int logical(int detail) const {
    if (detail < 1) return 0;
    if (detail > mapped_) return detail;
    return map_[static_cast<size_t>(detail - 1)];
  }

  void run() {
    while (alive_->load(std::memory_order_acquire)) {
      while (XPending(display_) > 0) {
        XEvent e;
        XNextEvent(display_, &e);
        if (e.type == MappingNotify) {
          readButtonMap();
          continue;
        }
        if (e.type != GenericEvent || e.xcookie.extension != opcode_) continue;
        const uint64_t hostNs = static_cast<uint64_t>(clock_.monotonicNanos());
        if (!XGetEventData(display_, &e.xcookie)) continue;
        const int evtype = e.xcookie.evtype;
        const int detail = static_cast<XIRawEvent*>(e.xcookie.data)->detail;
        XFreeEventData(display_, &e.xcookie);
        if (evtype != XI_RawButtonPress && evtype != XI_RawButtonRelease) continue;
        deliver(hostNs, logical(detail), evtype == XI_RawButtonPress ? Phase::down : Phase::up);
      }
      pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) break;
      if (x11::connectionLost(display_)) {
        // The server went away: no event will come, and its descriptor would wake this loop for ever.
        pollfd wake{wake_, POLLIN, 0};
        while (alive_->load(std::memory_order_acquire) && ::poll(&wake, 1, -1) < 0) {
        }
        break;
      }
    }
  }

  void deliver(uint64_t hostNs, int button, Phase phase) {
    ButtonEvent ev;
    ev.hostNs = hostNs;
    ev.phase = phase;
    switch (button) {
      case 1:
        ev.button = Button::left;
        break;
      case 3:
        ev.button = Button::right;
        break;
      case 2:
      case 8:
      case 9:
        ev.button = Button::other;
        break;
      default:
        return;  // wheel steps and buttons without a meaning here
    }
    if (const auto s = queryPointer(display_)) ev.global = s->global;
    mainQueue_.async([alive = alive_, handler = handler_, ev] {
      if (alive->load(std::memory_order_acquire)) (*handler)(ev);
    });
  }

  Display* display_;
  int opcode_;
  int wake_;
  tal::base::SerialQueue& mainQueue_;
  const tal::base::Clock& clock_;
  std::shared_ptr<ButtonHandler> handler_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::array<unsigned char, 256> map_{};
  int mapped_ = 0;
  std::thread thread_;
};

}  // namespace

struct X11Pointer::Impl {
  Impl(std::string name, tal::base::SerialQueue& queue, const tal::base::Clock& c)
      : displayName(std::move(name)), mainQueue(queue), clock(c) {}
  std::string displayName;
  tal::base::SerialQueue& mainQueue;
  const tal::base::Clock& clock;
  std::mutex mu;  // the query connection and the monitors
  Display* display = nullptr;
  State last;
  MonitorHandle next = 1;
  std::map<MonitorHandle, std::unique_ptr<Monitor>> monitors;
};

std::unique_ptr<X11Pointer> X11Pointer::open(tal::base::SerialQueue& mainQueue, const tal::base::Clock& clock,
                                             const char* displayName) {
  const auto opened = x11::openDisplay(displayName);
  if (!opened) return nullptr;
  Display* display = *opened;
  auto impl = std::make_unique<Impl>(DisplayString(display), mainQueue, clock);
  impl->display = display;
  return std::unique_ptr<X11Pointer>(new X11Pointer(std::move(impl)));
}

X11Pointer::X11Pointer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Pointer::~X11Pointer() {
  impl_->monitors.clear();
  x11::closeDisplay(impl_->display);
}

State X11Pointer::state() {
  std::lock_guard lock(impl_->mu);
  if (const auto s = queryPointer(impl_->display)) impl_->last = *s;
  return impl_->last;
}

std::optional<MonitorHandle> X11Pointer::addButtonMonitor(ButtonHandler handler) {
  auto monitor = Monitor::start(impl_->displayName, impl_->mainQueue, impl_->clock, std::move(handler));
  if (!monitor) return std::nullopt;
  std::lock_guard lock(impl_->mu);
  const MonitorHandle h = impl_->next++;
  impl_->monitors.emplace(h, std::move(monitor));
  return h;
}

void X11Pointer::removeButtonMonitor(MonitorHandle handle) {
  std::unique_ptr<Monitor> gone;
  {
    std::lock_guard lock(impl_->mu);
    const auto it = impl_->monitors.find(handle);
    if (it == impl_->monitors.end()) return;
    gone = std::move(it->second);
    impl_->monitors.erase(it);
  }
}

}  // namespace platform::pointer
