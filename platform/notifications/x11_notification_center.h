#pragma once
// Notifications of an X11 desktop. The MIT-SCREEN-SAVER extension's notify events give the screen
// saver's start and stop; the DPMS power level, polled every 500 ms because DPMS sends no events,
// gives the screens' sleep on leaving On and their wake on returning to it. A server without one
// of the extensions never posts its notifications. Handlers run on the center's own thread.

#include <memory>
#include <string_view>

#include "platform/notifications/notification_center.h"

namespace platform::notifications {

class X11NotificationCenter final : public NotificationCenter {
 public:
  // Connects to the named display (nullptr: $DISPLAY) and starts listening; nothing when no
  // display is reachable.
  static std::unique_ptr<X11NotificationCenter> open(const char* displayName = nullptr);
  ~X11NotificationCenter() override;

  ObserverToken addObserver(std::string_view name, std::function<void()> handler) override;
  void removeObserver(ObserverToken token) override;

  // Whether the server's screen saver is on now; false without the extension.
  bool screenSaverActive() const;

 private:
  struct Impl;
  explicit X11NotificationCenter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::notifications
