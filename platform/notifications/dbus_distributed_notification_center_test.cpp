// Distributed notifications between two connections of a private session bus.
#include "platform/notifications/dbus_distributed_notification_center.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "platform/netif/testing/private_namespace.h"

namespace platform::notifications {
namespace {

// Runs the default main context until `done` holds or 10 s pass; true when it held.
bool pump(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return done();
}

// A few more turns of the loop, for what must not arrive.
void settle() {
  for (int i = 0; i < 200; ++i) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
}

TEST(DBusDistributedNotificationCenter, PostsReachEveryObserverOfTheNameOnTheBus) {
  auto bus = netif::testing::Process::start({"dbus-daemon", "--session", "--nofork", "--print-address"});
  if (!bus || !bus->waitForOutput("\n", 10)) GTEST_SKIP() << "dbus-daemon --session did not start";
  const std::string address = bus->output().substr(0, bus->output().find('\n'));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  std::string why;
  auto poster = DBusDistributedNotificationCenter::connect(&why);
  ASSERT_TRUE(poster) << why;
  // A second process stands in as a second connection: g_bus_get shares one per process.
  GError* error = nullptr;
  GDBusConnection* other = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(other) << (error ? error->message : "");
  int otherHeard = 0;
  const unsigned sub = g_dbus_connection_signal_subscribe(
      other, nullptr, DBusDistributedNotificationCenter::kInterface, DBusDistributedNotificationCenter::kMember,
      DBusDistributedNotificationCenter::kObjectPath, "com.talvane.desktop.screensaver.needs-session",
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*, gpointer data) {
        ++*static_cast<int*>(data);
      },
      &otherHeard, nullptr);

  int needs = 0, willStop = 0, removed = 0;
  poster->addObserver("com.talvane.desktop.screensaver.needs-session", [&needs] { ++needs; });
  poster->addObserver("com.apple.screensaver.willstop", [&willStop] { ++willStop; });
  const auto gone = poster->addObserver("com.talvane.desktop.screensaver.needs-session", [&removed] { ++removed; });
  poster->removeObserver(gone);
  poster->removeObserver(9999);  // unknown: ignored

  poster->postNotification("com.talvane.desktop.screensaver.needs-session");
  EXPECT_TRUE(pump([&] { return needs == 1 && otherHeard == 1; }));
  settle();
  EXPECT_EQ(needs, 1);
  EXPECT_EQ(otherHeard, 1);
  EXPECT_EQ(willStop, 0);  // another name
  EXPECT_EQ(removed, 0);

  poster->postNotification("com.apple.screensaver.willstop");
  EXPECT_TRUE(pump([&] { return willStop == 1; }));

  g_dbus_connection_signal_unsubscribe(other, sub);
  g_dbus_connection_close_sync(other, nullptr, nullptr);
  g_object_unref(other);
  poster.reset();
}

}  // namespace
}  // namespace platform::notifications
