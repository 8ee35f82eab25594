#include "platform/pointer/sim_pointer.h"

#include <vector>

namespace platform::pointer {

State SimPointer::state() {
  std::lock_guard lock(mu_);
  return state_;
}

std::optional<MonitorHandle> SimPointer::addButtonMonitor(ButtonHandler handler) {
  std::lock_guard lock(mu_);
  if (refused_) return std::nullopt;
  const MonitorHandle h = next_++;
  monitors_.emplace(h, std::move(handler));
  ++added_;
  return h;
}

void SimPointer::removeButtonMonitor(MonitorHandle handle) {
  std::lock_guard lock(mu_);
  monitors_.erase(handle);
}

void SimPointer::moveTo(Location global) {
  std::lock_guard lock(mu_);
  state_.global = global;
}

void SimPointer::setPressedButtons(int64_t mask) {
  std::lock_guard lock(mu_);
  state_.pressedButtons = mask;
}

void SimPointer::setRefused(bool refused) {
  std::lock_guard lock(mu_);
  refused_ = refused;
}

void SimPointer::emit(const ButtonEvent& event) {
  std::vector<ButtonHandler> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [h, fn] : monitors_) handlers.push_back(fn);
  }
  for (const auto& fn : handlers) fn(event);
}

size_t SimPointer::installedMonitors() const {
  std::lock_guard lock(mu_);
  return monitors_.size();
}

size_t SimPointer::monitorsAdded() const {
  std::lock_guard lock(mu_);
  return added_;
}

}  // namespace platform::pointer
