#pragma once
// Distributed notifications on the session bus: each posting is one broadcast signal
// com.talvane.desktop.DistributedNotifications.Posted (one string: the notification's name) from
// the object /com/talvane/desktop/DistributedNotifications. Observers match on that name, so a
// process hears only the names it observes. Handlers run on the GLib main context that was the
// thread default when the center was made.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/notifications/distributed_notification_center.h"

typedef struct _GDBusConnection GDBusConnection;

namespace platform::notifications {

class DBusDistributedNotificationCenter final : public DistributedNotificationCenter {
 public:
  static constexpr const char* kObjectPath = "/com/talvane/desktop/DistributedNotifications";
  static constexpr const char* kInterface = "com.talvane.desktop.DistributedNotifications";
  static constexpr const char* kMember = "Posted";

  // On the session bus; nothing when there is none. `why` says what failed.
  static std::unique_ptr<DBusDistributedNotificationCenter> connect(std::string* why = nullptr);
  ~DBusDistributedNotificationCenter() override;

  ObserverToken addObserver(std::string_view name, std::function<void()> handler) override;
  void removeObserver(ObserverToken token) override;
  void postNotification(std::string_view name) override;

 private:
  struct Observer;
  explicit DBusDistributedNotificationCenter(GDBusConnection* bus);

  GDBusConnection* bus_;
  std::mutex mu_;
  std::map<ObserverToken, std::pair<unsigned, std::shared_ptr<Observer>>> observers_;
  ObserverToken next_ = 1;
};

}  // namespace platform::notifications
