#include "platform/privacy/sim_consent_service.h"

namespace platform::privacy {

void SimConsentService::setReachable(bool reachable) {
  std::lock_guard lock(mu_);
  reachable_ = reachable;
}

void SimConsentService::setPreflightResult(int32_t result) {
  std::lock_guard lock(mu_);
  preflightResult_ = result;
}

size_t SimConsentService::requestCount() const {
  std::lock_guard lock(mu_);
  return requested_.size();
}

std::vector<std::string> SimConsentService::requestedServices() const {
  std::lock_guard lock(mu_);
  return requested_;
}

void SimConsentService::answer(bool granted) {
  std::vector<std::function<void(bool)>> waiting;
  {
    std::lock_guard lock(mu_);
    waiting.swap(waiting_);
  }
  for (auto& fn : waiting) fn(granted);
}

void SimConsentService::answerImmediately(std::optional<bool> granted) {
  std::lock_guard lock(mu_);
  immediate_ = granted;
}

std::optional<int32_t> SimConsentService::preflight(std::string_view) {
  std::lock_guard lock(mu_);
  if (!reachable_) return std::nullopt;
  return preflightResult_;
}

bool SimConsentService::request(std::string_view service, std::function<void(bool)> completion) {
  std::optional<bool> now;
  {
    std::lock_guard lock(mu_);
    if (!reachable_) return false;
    requested_.emplace_back(service);
    if (immediate_) {
      now = immediate_;
    } else {
      waiting_.push_back(std::move(completion));
    }
  }
  if (now) completion(*now);
  return true;
}

}  // namespace platform::privacy
