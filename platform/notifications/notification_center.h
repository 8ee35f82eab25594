#pragma once
// Named notifications: observers register a handler for a name and the center calls it each time
// that notification is posted, on whichever thread delivers it. Stands in for the platform's
// workspace and distributed notification centers.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace platform::notifications {

using ObserverToken = uint64_t;

// The workspace's notifications that the screens went to sleep and woke up.
inline constexpr std::string_view kScreensDidSleep = "NSWorkspaceScreensDidSleepNotification";
inline constexpr std::string_view kScreensDidWake = "NSWorkspaceScreensDidWakeNotification";
// The screen saver's notifications that it started and stopped.
inline constexpr std::string_view kScreenSaverDidStart = "com.apple.screensaver.didstart";
inline constexpr std::string_view kScreenSaverDidStop = "com.apple.screensaver.didstop";

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Calls `handler` for every later posting of `name` until the observer is removed; the token
  // names the registration.
  virtual ObserverToken addObserver(std::string_view name, std::function<void()> handler) = 0;
  // Later postings do not reach the handler; a posting already under way may still call it, so a
  // handler must not outlive what it touches (hold it weakly). Unknown tokens are ignored.
  virtual void removeObserver(ObserverToken token) = 0;
};

}  // namespace platform::notifications
