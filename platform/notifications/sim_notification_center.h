#pragma once
// A scripted notification center for tests: post() delivers at once on the calling thread.

#include <map>
#include <mutex>
#include <string>

#include "platform/notifications/notification_center.h"

namespace platform::notifications {

class SimNotificationCenter final : public NotificationCenter {
 public:
  ObserverToken addObserver(std::string_view name, std::function<void()> handler) override;
  void removeObserver(ObserverToken token) override;

  // Calls every observer of `name`, in registration order, outside the center's lock.
  void post(std::string_view name);
  // Live registrations, in all or for one name.
  size_t observerCount() const;
  size_t observerCount(std::string_view name) const;

 private:
  struct Observer {
    std::string name;
    std::function<void()> handler;
  };
  mutable std::mutex mu_;
  std::map<ObserverToken, Observer> observers_;
  ObserverToken next_ = 1;
};

}  // namespace platform::notifications
