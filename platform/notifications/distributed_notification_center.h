#pragma once
// Notifications that cross process boundaries within the user's session: a name and nothing
// else, posted to every process that observes it (the poster included).

#include <string>
#include <string_view>
#include <vector>

#include "platform/notifications/notification_center.h"
#include "platform/notifications/sim_notification_center.h"

namespace platform::notifications {

class DistributedNotificationCenter : public NotificationCenter {
 public:
  // Sends `name` at once, with no object and no user information.
  virtual void postNotification(std::string_view name) = 0;
};

// In one process only: delivers on the posting thread and records every name posted.
class SimDistributedNotificationCenter final : public DistributedNotificationCenter {
 public:
  ObserverToken addObserver(std::string_view name, std::function<void()> handler) override {
    return center_.addObserver(name, std::move(handler));
  }
  void removeObserver(ObserverToken token) override { center_.removeObserver(token); }
  void postNotification(std::string_view name) override {
    posted.emplace_back(name);
    center_.post(name);
  }
  size_t observerCount(std::string_view name) const { return center_.observerCount(name); }

  std::vector<std::string> posted;

 private:
  SimNotificationCenter center_;
};

}  // namespace platform::notifications
