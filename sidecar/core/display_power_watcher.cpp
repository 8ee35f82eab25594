#include "sidecar/core/display_power_watcher.h"

#include <algorithm>

namespace sidecar::core {

namespace pn = platform::notifications;

DisplayPowerWatcher::DisplayPowerWatcher(pn::NotificationCenter& center, pn::NotificationCenter* screenSaverCenter,
                                         OnEvent onEvent)
    : center_(center), screenSaverCenter_(screenSaverCenter), state_(std::make_shared<State>()) {
  state_->onEvent = std::move(onEvent);
}

DisplayPowerWatcher::~DisplayPowerWatcher() {
  stop();
}

void DisplayPowerWatcher::start() {
  std::lock_guard guard(observersMu_);
  if (!observers_.empty()) return;

  // Handlers hold the state weakly: a delivery racing the watcher's end finds nothing to report to.
  const std::weak_ptr<State> weak = state_;
  auto report = [](State& s, bool asleep) {
    if (s.onEvent) s.onEvent(SidecarEvent::DisplayPower{asleep});
  };

  observers_.emplace_back(&center_, center_.addObserver(pn::kScreensDidSleep, [weak, report] {
    const auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->lock);
      s->screensAsleep = true;
      s->sawScreenEvent = true;
    }
    report(*s, true);
  }));
  observers_.emplace_back(&center_, center_.addObserver(pn::kScreensDidWake, [weak, report] {
    const auto s = weak.lock();
    if (!s) return;
    bool saver = false;
    {
      std::lock_guard lock(s->lock);
      s->screensAsleep = false;
      s->sawScreenEvent = true;
      saver = s->screenSaverRunning;
    }
    report(*s, saver);
  }));

  if (!screenSaverCenter_) return;
  observers_.emplace_back(screenSaverCenter_, screenSaverCenter_->addObserver(screenSaverDidStart, [weak, report] {
    const auto s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->lock);
      s->screenSaverRunning = true;
      s->sawScreenSaverEvent = true;
    }
    report(*s, true);
  }));
  observers_.emplace_back(screenSaverCenter_, screenSaverCenter_->addObserver(screenSaverDidStop, [weak, report] {
    const auto s = weak.lock();
    if (!s) return;
    bool asleep = false;
    {
      std::lock_guard lock(s->lock);
      s->screenSaverRunning = false;
      s->sawScreenSaverEvent = true;
      asleep = s->screensAsleep;
    }
    report(*s, asleep);
  }));
}

void DisplayPowerWatcher::stop() {
  std::vector<std::pair<pn::NotificationCenter*, pn::ObserverToken>> registered;
  {
    std::lock_guard guard(observersMu_);
    registered.swap(observers_);
  }
  for (const auto& [center, token] : registered) center->removeObserver(token);
}

bool DisplayPowerWatcher::seed(bool screensAsleep, bool screenSaverRunning) {
  std::lock_guard lock(state_->lock);
  if (!state_->sawScreenEvent) state_->screensAsleep = screensAsleep;
  if (!state_->sawScreenSaverEvent) state_->screenSaverRunning = screenSaverRunning;
  return state_->screensAsleep || state_->screenSaverRunning;
}

bool DisplayPowerWatcher::screenSaverRunning(const std::vector<std::optional<std::string>>& bundleIDs) {
  return std::any_of(bundleIDs.begin(), bundleIDs.end(),
                     [](const auto& id) { return id && *id == screenSaverEngineBundleID; });
}

bool DisplayPowerWatcher::displaysAsleep(const platform::display::DisplayServer& displays) {
  const auto active = displays.activeDisplayList();
  if (!active) return false;
  return std::all_of(active->begin(), active->end(), [&](auto id) { return displays.isAsleep(id); });
}

}  // namespace sidecar::core
