#include "platform/notifications/x11_notification_center.h"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <X11/extensions/scrnsaver.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11/x11_support.h"

namespace platform::notifications {

namespace {
constexpr int kPowerPollMs = 500;
}

struct X11NotificationCenter::Impl {
  Display* display = nullptr;
  mutable std::mutex displayMu;  // the listener thread and screenSaverActive share the connection
  bool hasSaver = false;
  int saverEventBase = 0;
  bool hasDpms = false;
  bool powerOn = true;
  int wakeFd = -1;
  std::thread thread;

  std::mutex observersMu;
  std::map<ObserverToken, std::pair<std::string, std::function<void()>>> observers;
  ObserverToken next = 1;

  ~Impl() {
    if (thread.joinable()) {
      const uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wakeFd, &one, sizeof one);
      thread.join();
    }
    if (wakeFd >= 0) ::close(wakeFd);
    x11::closeDisplay(display);
  }

  void post(std::string_view name) {
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard lock(observersMu);
      for (const auto& [token, o] : observers) {
        if (o.first == name) handlers.push_back(o.second);
      }
    }
    for (const auto& h : handlers) h();
  }

  // The DPMS power level is On, or DPMS is off or missing: a screen without power management is awake.
  bool readPowerOn() {
    if (!hasDpms || x11::connectionLost(display)) return true;
    x11::XErrorTrap trap(display);
    CARD16 level = DPMSModeOn;
    BOOL enabled = False;
    if (!DPMSInfo(display, &level, &enabled) || trap.caught()) return true;
    return !enabled || level == DPMSModeOn;
  }

  void run() {
    const int xfd = ConnectionNumber(display);
    auto nextPoll = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPowerPollMs);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextPoll - now).count();
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      ::poll(fds, 2, wait > 0 ? static_cast<int>(wait) : 0);
      if (fds[1].revents & POLLIN) return;

      std::vector<std::string_view> posts;
      {
        std::lock_guard lock(displayMu);
        while (XPending(display) > 0) {
          XEvent ev;
          XNextEvent(display, &ev);
          if (hasSaver && ev.type == saverEventBase + ScreenSaverNotify) {
            const auto* e = reinterpret_cast<const XScreenSaverNotifyEvent*>(&ev);
            if (e->state == ScreenSaverOn) posts.push_back(kScreenSaverDidStart);
            if (e->state == ScreenSaverOff) posts.push_back(kScreenSaverDidStop);
          }
        }
        if (std::chrono::steady_clock::now() >= nextPoll) {
          nextPoll = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPowerPollMs);
          const bool on = readPowerOn();
          if (powerOn && !on) posts.push_back(kScreensDidSleep);
          if (!powerOn && on) posts.push_back(kScreensDidWake);
          powerOn = on;
        }
      }
      for (const auto name : posts) post(name);
    }
  }
};

std::unique_ptr<X11NotificationCenter> X11NotificationCenter::open(const char* displayName) {
  auto impl = std::make_unique<Impl>();
  const auto opened = x11::openDisplay(displayName);
  if (!opened) return nullptr;
  impl->display = *opened;
  {
    x11::XErrorTrap trap(impl->display);
    int errorBase = 0;
    if (x11::askExtension(impl->display, [&] {
          return XScreenSaverQueryExtension(impl->display, &impl->saverEventBase, &errorBase) != 0;
        })) {
      for (int s = 0; s < ScreenCount(impl->display); ++s) {
        XScreenSaverSelectInput(impl->display, RootWindow(impl->display, s), ScreenSaverNotifyMask);
      }
      XSync(impl->display, False);
      impl->hasSaver = !trap.caught();
    }
    int dpmsEvent = 0, dpmsError = 0;
    impl->hasDpms = x11::askExtension(impl->display, [&] {
      return DPMSQueryExtension(impl->display, &dpmsEvent, &dpmsError) && DPMSCapable(impl->display);
    });
  }
  impl->powerOn = impl->readPowerOn();
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wakeFd < 0) return nullptr;
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11NotificationCenter>(new X11NotificationCenter(std::move(impl)));
}

X11NotificationCenter::X11NotificationCenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11NotificationCenter::~X11NotificationCenter() = default;

ObserverToken X11NotificationCenter::addObserver(std::string_view name, std::function<void()> handler) {
  std::lock_guard lock(impl_->observersMu);
  const ObserverToken token = impl_->next++;
  impl_->observers.emplace(token, std::make_pair(std::string(name), std::move(handler)));
  return token;
}

void X11NotificationCenter::removeObserver(ObserverToken token) {
  std::lock_guard lock(impl_->observersMu);
  impl_->observers.erase(token);
}

bool X11NotificationCenter::screenSaverActive() const {
  if (!impl_->hasSaver) return false;
  std::lock_guard lock(impl_->displayMu);
  x11::XErrorTrap trap(impl_->display);
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return false;
  const bool ok = XScreenSaverQueryInfo(impl_->display, DefaultRootWindow(impl_->display), info) != 0;
  const bool on = ok && !trap.caught() && info->state == ScreenSaverOn;
  XFree(info);
  return on;
}

}  // namespace platform::notifications
