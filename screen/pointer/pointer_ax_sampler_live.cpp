// The live services of the pointer side channel: X11 backends for $DISPLAY.
#include <unistd.h>

#include "platform/accessibility/atspi_accessibility.h"
#include "platform/display/x11_display_server.h"
#include "platform/pointer/sim_pointer.h"
#include "platform/pointer/x11_pointer.h"
#include "platform/windows/x11_window_list.h"
#include "base/main_queue.h"
#include "platform/workspace/x11_workspace.h"
#include "screen/pointer/pointer_ax_sampler.h"

namespace tal::screen {

namespace {

struct Live {
  base::ThreadQueue work{"lab.talvane.screen.pointer.work"};
  std::unique_ptr<platform::pointer::Pointer> pointer;
  std::unique_ptr<platform::windows::X11WindowList> windows;
  std::unique_ptr<platform::display::X11DisplayServer> displays;
  std::unique_ptr<platform::workspace::X11Workspace> workspace;
  // Held only when no program hands its own connection in.
  std::unique_ptr<platform::accessibility::Accessibility> ownAccessibility;
};

std::shared_ptr<PointerAXSampler> makeLive(PointerAXSampler::Options options, base::SerialQueue& mainQueue,
                                           platform::accessibility::Accessibility* accessibility,
                                           std::shared_ptr<Live> live, const char* displayName) {
  using Services = PointerAXSampler::Services;
  live->pointer = platform::pointer::X11Pointer::open(mainQueue, base::SystemClock::instance(), displayName);
  if (!live->pointer) {
    auto none = std::make_unique<platform::pointer::SimPointer>();
    none->setRefused(true);
    live->pointer = std::move(none);
  }
  live->windows = platform::windows::X11WindowList::open(displayName);
  live->displays = platform::display::X11DisplayServer::open(displayName);
  live->workspace = platform::workspace::X11Workspace::open(displayName);
  Live* l = live.get();
  Services services{
      base::SystemClock::instance(),
      l->work,
      nullptr,
      mainQueue,
      *l->pointer,
      nullptr,
      [l] {
        return l->windows ? TargetGeometry::onScreenWindows(*l->windows) : std::vector<TargetGeometry::WindowEntry>{};
      },
      [l](const CaptureTarget& t, const Rect& bounds) {
        if (l->displays) return TargetGeometry::updated(*l->displays, t, bounds);
        CaptureTarget out = t;
        out.frame = bounds;
        return out;
      },
      [l](uint32_t id) { return l->displays != nullptr && l->displays->isAsleep(id); },
      [l](int32_t pid) -> std::optional<std::string> {
        if (!l->workspace) return std::nullopt;
        const auto app = l->workspace->runningApplication(pid);
        return app ? app->bundleIdentifier : std::nullopt;
      },
      static_cast<int32_t>(::getpid()),
      accessibility,
      nullptr,
      live,
      nullptr,
  };
  services.localizedName = [l](int32_t pid) -> std::optional<std::string> {
    if (!l->workspace) return std::nullopt;
    const auto app = l->workspace->runningApplication(pid);
    return app ? app->localizedName : std::nullopt;
  };
  return PointerAXSampler::create(std::move(options), std::move(services));
}

}  // namespace

std::shared_ptr<PointerAXSampler> PointerAXSampler::createLive(Options options, base::SerialQueue& mainQueue,
                                                               platform::accessibility::Accessibility& accessibility,
                                                               const char* displayName) {
  return makeLive(std::move(options), mainQueue, &accessibility, std::make_shared<Live>(), displayName);
}

SideChannelList makeDefaultSideChannels() {
  // No program connection to share here: the channel keeps one of its own, or reads none.
  auto live = std::make_shared<Live>();
  live->ownAccessibility = platform::accessibility::AtspiAccessibility::open();
  auto* const accessibility = live->ownAccessibility.get();
  return {makeLive(PointerAXSampler::Options{}, base::MainQueue::main(), accessibility, std::move(live), nullptr)};
}

}  // namespace tal::screen
