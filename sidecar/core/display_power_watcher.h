#pragma once
// Tells whether the screens are dark: asleep while the displays sleep or the screen saver runs.
// Two independent sources, the workspace's screen sleep and wake notifications and the screen
// saver's start and stop notifications, are kept apart and their combination is reported after
// every change. Notifications only tell changes, so the state found at start-up can be seeded; a
// notification that arrived before the seed wins over it.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/display/display_server.h"
#include "platform/notifications/notification_center.h"
#include "sidecar/core/sidecar_event.h"

namespace sidecar::core {

class DisplayPowerWatcher {
 public:
  using OnEvent = std::function<void(const SidecarEvent&)>;

  static constexpr std::string_view screenSaverDidStart = platform::notifications::kScreenSaverDidStart;
  static constexpr std::string_view screenSaverDidStop = platform::notifications::kScreenSaverDidStop;
  // The bundle identifier of the system's screen-saver host process.
  static constexpr std::string_view screenSaverEngineBundleID = "com.apple.ScreenSaver.Engine";

  // Registers nothing. Without a screen-saver center the screen saver is not followed. The
  // centers must outlive the watcher.
  DisplayPowerWatcher(platform::notifications::NotificationCenter& center,
                      platform::notifications::NotificationCenter* screenSaverCenter, OnEvent onEvent);
  ~DisplayPowerWatcher();
  DisplayPowerWatcher(const DisplayPowerWatcher&) = delete;
  DisplayPowerWatcher& operator=(const DisplayPowerWatcher&) = delete;

  // Registers the observers; does nothing while they are registered.
  void start();
  // Removes every registered observer.
  void stop();
  // Fills in each fact no notification has set yet; returns whether the screens are dark. Sends
  // no event: the caller reports the result.
  bool seed(bool screensAsleep, bool screenSaverRunning);

  // True when any of the running applications' bundle identifiers is the screen-saver engine's.
  static bool screenSaverRunning(const std::vector<std::optional<std::string>>& bundleIDs);
  // The displays count as asleep when every active display sleeps, also when there is none. A list
  // that cannot be read counts as awake: it says nothing about the screens.
  static bool displaysAsleep(const platform::display::DisplayServer& displays);

 private:
  struct State {
    OnEvent onEvent;
    std::mutex lock;
    bool screensAsleep = false;
    bool screenSaverRunning = false;
    bool sawScreenEvent = false;
    bool sawScreenSaverEvent = false;
  };

  platform::notifications::NotificationCenter& center_;
  platform::notifications::NotificationCenter* screenSaverCenter_;
  std::shared_ptr<State> state_;
  std::mutex observersMu_;
  std::vector<std::pair<platform::notifications::NotificationCenter*, platform::notifications::ObserverToken>>
      observers_;
};

}  // namespace sidecar::core
