#include "platform/notifications/sim_notification_center.h"

#include <vector>

namespace platform::notifications {

ObserverToken SimNotificationCenter::addObserver(std::string_view name, std::function<void()> handler) {
  std::lock_guard lock(mu_);
  const ObserverToken token = next_++;
  observers_.emplace(token, Observer{std::string(name), std::move(handler)});
  return token;
}

void SimNotificationCenter::removeObserver(ObserverToken token) {
  std::lock_guard lock(mu_);
  observers_.erase(token);
}

void SimNotificationCenter::post(std::string_view name) {
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [token, o] : observers_) {
      if (o.name == name) handlers.push_back(o.handler);
    }
  }
  for (const auto& h : handlers) h();
}

size_t SimNotificationCenter::observerCount() const {
  std::lock_guard lock(mu_);
  return observers_.size();
}

size_t SimNotificationCenter::observerCount(std::string_view name) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [token, o] : observers_) n += o.name == name ? 1 : 0;
  return n;
}

}  // namespace platform::notifications
