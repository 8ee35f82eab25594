#pragma once
// A scripted pointer: the test sets the position and held buttons, delivers button events to the
// installed monitors on the calling thread, and can make the platform refuse monitors.

#include <map>
#include <mutex>

#include "platform/pointer/pointer.h"

namespace platform::pointer {

class SimPointer final : public Pointer {
 public:
  State state() override;
  std::optional<MonitorHandle> addButtonMonitor(ButtonHandler handler) override;
  void removeButtonMonitor(MonitorHandle handle) override;

  void moveTo(Location global);
  void setPressedButtons(int64_t mask);
  // While set, addButtonMonitor returns nothing.
  void setRefused(bool refused);
  // Hands the event to every installed monitor, in installation order, on the calling thread.
  void emit(const ButtonEvent& event);

  size_t installedMonitors() const;
  size_t monitorsAdded() const;

 private:
  mutable std::mutex mu_;
  State state_;
  bool refused_ = false;
  MonitorHandle next_ = 1;
  size_t added_ = 0;
  std::map<MonitorHandle, ButtonHandler> monitors_;
};

}  // namespace platform::pointer
