#include "platform/notifications/dbus_distributed_notification_center.h"

#include <gio/gio.h>

namespace platform::notifications {

struct DBusDistributedNotificationCenter::Observer {
  std::function<void()> handler;
};

namespace {

void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
  static_cast<std::function<void()>*>(data)->operator()();
}

void dropObserver(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

std::unique_ptr<DBusDistributedNotificationCenter> DBusDistributedNotificationCenter::connect(std::string* why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (why) *why = error ? error->message : "no session bus";
    if (error) g_error_free(error);
    return nullptr;
  }
  return std::unique_ptr<DBusDistributedNotificationCenter>(new DBusDistributedNotificationCenter(bus));
}

DBusDistributedNotificationCenter::DBusDistributedNotificationCenter(GDBusConnection* bus) : bus_(bus) {}

DBusDistributedNotificationCenter::~DBusDistributedNotificationCenter() {
  for (const auto& [token, entry] : observers_) g_dbus_connection_signal_unsubscribe(bus_, entry.first);
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

ObserverToken DBusDistributedNotificationCenter::addObserver(std::string_view name, std::function<void()> handler) {
  const std::string n(name);
  auto observer = std::make_shared<Observer>(Observer{std::move(handler)});
  // The subscription owns a call that holds the observer weakly: a removal stops it at once.
  auto* call = new std::function<void()>([weak = std::weak_ptr<Observer>(observer)] {
    if (auto o = weak.lock()) o->handler();
  });
  const unsigned id = g_dbus_connection_signal_subscribe(bus_, nullptr, kInterface, kMember, kObjectPath, n.c_str(),
                                                         G_DBUS_SIGNAL_FLAGS_NONE, onSignal, call, dropObserver);
  std::lock_guard lock(mu_);
  observers_.emplace(next_, std::make_pair(id, std::move(observer)));
  return next_++;
}

void DBusDistributedNotificationCenter::removeObserver(ObserverToken token) {
  std::lock_guard lock(mu_);
  const auto it = observers_.find(token);
  if (it == observers_.end()) return;
  g_dbus_connection_signal_unsubscribe(bus_, it->second.first);
  observers_.erase(it);
}

void DBusDistributedNotificationCenter::postNotification(std::string_view name) {
  const std::string n(name);
  g_dbus_connection_emit_signal(bus_, nullptr, kObjectPath, kInterface, kMember, g_variant_new("(s)", n.c_str()),
                                nullptr);
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

}  // namespace platform::notifications
