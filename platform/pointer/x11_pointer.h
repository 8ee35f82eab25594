#pragma once
// The pointer of an X server. The position and held buttons come from XQueryPointer on the root
// window (core buttons 1, 3 and 2 held set bits 0, 1 and 2). Each button monitor listens on a
// connection and a thread of its own to XInput 2 raw button events on the root window, which
// arrive whatever window has the focus or holds a grab; each event is stamped when read, placed
// where the pointer is then, and handed to the main queue. Through the server's button map,
// button 1 is left, 3 right, and 2, 8 and 9 other; wheel steps (4 to 7) and every other button are
// dropped. A server without XInput 2 refuses monitors.

#include <memory>
#include <mutex>

#include "base/clock.h"
#include "base/executor.h"
#include "platform/pointer/pointer.h"

namespace platform::pointer {

class X11Pointer final : public Pointer {
 public:
  // Connects to the named display (nullptr: $DISPLAY); nothing when no display is reachable.
  // Handlers run on `mainQueue`; events are stamped with `clock`'s monotonic time (the host clock).
  static std::unique_ptr<X11Pointer> open(tal::base::SerialQueue& mainQueue,
                                          const tal::base::Clock& clock = tal::base::SystemClock::instance(),
                                          const char* displayName = nullptr);
  ~X11Pointer() override;

  State state() override;
  std::optional<MonitorHandle> addButtonMonitor(ButtonHandler handler) override;
  void removeButtonMonitor(MonitorHandle handle) override;

 private:
  struct Impl;
  explicit X11Pointer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::pointer
